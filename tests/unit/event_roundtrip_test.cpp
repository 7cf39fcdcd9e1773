// What the patcher's reporter writes, the launchers' reader reads back: every
// event kind and every line that carries a fact, produced by the real
// reporter and compared member by member.

#include <ombrel/events/read.hpp>
#include <ombrel/patcher/progress.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace ombrel {
namespace {

using events::Event;
using events::Message;

// Characters JSON must escape, and some it must not.
const std::string k_path = "data/\"q\" \\ \t\x01\x1f\x7f \xc3\xa9.pak";
constexpr std::uint64_t k_most = std::numeric_limits<std::uint64_t>::max();

Manifest release(std::size_t files) {
  Manifest manifest;
  manifest.app_id = "game \"x\"";
  manifest.channel = "live'\n";
  manifest.version = "1.2 \xe6\x97\xa5";
  for (std::size_t i = 0; i < files; ++i) {
    manifest.files.emplace("f" + std::to_string(i), ManifestFile{});
  }
  return manifest;
}

struct Case {
  std::string_view name;
  std::function<void(Progress&)> report;
  std::vector<Event> events;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"unsigned",
       [](Progress& p) { p.manifest_unsigned(); },
       {Message(events::ManifestUnsigned{})}},
      {"signature unchecked",
       [](Progress& p) { p.manifest_signature_unchecked(); },
       {Message(events::SignatureUnchecked{})}},
      {"verified",
       [](Progress& p) { p.manifest_verified("it's \"beta\""); },
       {Message(events::ManifestVerified{"it's \"beta\""})}},
      {"verifying",
       [](Progress& p) { p.verifying(k_path, 2, k_most); },
       {events::Verify{2, k_path, k_most}}},
      {"file matches",
       [](Progress& p) { p.file_matches(k_path); },
       {Message(events::FileMatches{k_path})}},
      {"planned",
       [](Progress& p) {
         p.job_planned(k_most - 1);
         p.job_planned(1);
         p.planned(release(3), 2);
       },
       {events::Manifest{"game \"x\"", 2, "live'\n", k_most, 3, "1.2 \xe6\x97\xa5"}}},
      {"download started",
       [](Progress& p) { p.download_started(k_path, 300000, "ab12"); },
       {Message(events::DownloadStarted{k_path}), events::FileStart{k_path, "ab12", 300000}}},
      {"part complete",
       [](Progress& p) {
         p.job_planned(9);
         p.part_complete(k_path, 7);
       },
       {Message(events::PartComplete{7}), events::Progress{7, 7, k_path, 9, 7}}},
      {"range ignored", [](Progress& p) { p.range_ignored(); }, {Message(events::RangeIgnored{})}},
      {"resumed and received",
       [](Progress& p) {
         p.job_planned(300000);
         p.resuming(k_path, 200000, 300000);
         p.received(k_path, 100000, 300000, 300000);
       },
       {events::Progress{200000, 300000, k_path, 300000, 200000},
        events::Progress{300000, 300000, k_path, 300000, 300000}}},
      {"transfer done",
       [](Progress& p) { p.transfer_done(k_most, 0); },
       {Message(events::TransferDone{k_most, 0})}},
      {"download done",
       [](Progress& p) {
         p.job_planned(12);
         p.received(k_path, 5, 5, 12);
         p.download_done(k_path, 12);
       },
       {events::Progress{5, 12, k_path, 12, 5}, events::FileDone{k_path, 12, 12, 5}}},
      {"pruning", [](Progress& p) { p.pruning(k_path); }, {Message(events::Pruning{k_path})}},
      {"completed",
       [](Progress& p) {
         p.job_planned(12);
         p.completed(release(1), 1);
       },
       {events::Complete{1, "live'\n", 12, "1.2 \xe6\x97\xa5"},
        Message(events::Patched{"live'\n", "1.2 \xe6\x97\xa5", 1})}},
  };
  return all;
}

// Events compare by their members; a message's fact is compared too, which
// its equality leaves to the line.
void expect_same(const Event& read, const Event& expected, std::string_view name) {
  EXPECT_EQ(read, expected) << name;
  const auto* read_message = std::get_if<Message>(&read);
  const auto* expected_message = std::get_if<Message>(&expected);
  if (read_message != nullptr && expected_message != nullptr) {
    ASSERT_TRUE(expected_message->fact().has_value()) << name;
    EXPECT_EQ(read_message->fact(), expected_message->fact()) << name;
  }
}

TEST(EventRoundTrip, WhatTheReporterWritesReadsBackAsWritten) {
  for (const Case& c : cases()) {
    std::string stream;
    Progress progress(true, [&](std::string_view line) { stream += line; });
    c.report(progress);

    events::EventReader reader;
    ASSERT_EQ(reader.feed(stream), std::nullopt) << c.name;
    std::vector<Event> read;
    while (auto parsed = reader.next()) {
      ASSERT_TRUE(std::holds_alternative<Event>(*parsed)) << c.name;
      read.push_back(std::get<Event>(*parsed));
    }
    EXPECT_FALSE(reader.has_partial_line()) << c.name;
    ASSERT_EQ(read.size(), c.events.size()) << c.name << ":\n" << stream;
    for (std::size_t i = 0; i < read.size(); ++i) {
      expect_same(read[i], c.events[i], c.name);
    }
  }
}

// Text mode prints the messages' lines and nothing else, so a line read back
// from a plain run carries the same fact as its event.
TEST(EventRoundTrip, TextModePrintsTheMessagesLines) {
  for (const Case& c : cases()) {
    std::vector<std::string> lines;
    Progress progress(false, [&](std::string_view line) { lines.emplace_back(line); });
    c.report(progress);

    std::vector<std::string> expected;
    for (const Event& event : c.events) {
      if (const auto* message = std::get_if<Message>(&event)) {
        expected.push_back(message->line() + "\n");
      }
    }
    EXPECT_EQ(lines, expected) << c.name;
  }
}

// The table above is only a proof while it holds every kind of event and
// every fact a line can carry.
TEST(EventRoundTrip, TheCasesCoverEveryEventAndEveryFact) {
  std::set<std::size_t> kinds;
  std::set<std::size_t> facts;
  for (const Case& c : cases()) {
    for (const Event& event : c.events) {
      kinds.insert(event.index());
      if (const auto* message = std::get_if<Message>(&event)) {
        facts.insert(message->fact()->index());
      }
    }
  }
  // Unknown, the last kind, stands for events the reporter does not write;
  // DeltaFile, before it, is ombrel-update's own.
  static_assert(std::is_same_v<std::variant_alternative_t<std::variant_size_v<Event> - 1, Event>,
                               events::Unknown>);
  static_assert(std::is_same_v<std::variant_alternative_t<std::variant_size_v<Event> - 2, Event>,
                               events::DeltaFile>);
  EXPECT_EQ(kinds.size(), std::variant_size_v<Event> - 2);
  EXPECT_FALSE(kinds.contains(std::variant_size_v<Event> - 1));
  EXPECT_FALSE(kinds.contains(std::variant_size_v<Event> - 2));
  EXPECT_EQ(facts.size(), std::variant_size_v<events::MessageFact>);
}

} // namespace
} // namespace ombrel
