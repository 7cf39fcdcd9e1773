#include <ombrel/update/tracker.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace ombrel::update {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point k_start{};

TEST(SpeedMeter, AveragesTheLastSecondsAndFallsInAStall) {
  SpeedMeter meter(k_start);
  EXPECT_EQ(meter.bytes_per_second(k_start + milliseconds(100)), std::nullopt);
  for (int tenth = 1; tenth <= 100; ++tenth) {
    // 1000 bytes a tenth of a second for ten seconds.
    meter.add(k_start + milliseconds(100 * tenth), 1000);
  }
  EXPECT_DOUBLE_EQ(*meter.bytes_per_second(k_start + seconds(10)), 10000.0);
  // Only the window counts: a burst long ago does not lift today's rate.
  SpeedMeter burst(k_start);
  burst.add(k_start + milliseconds(100), 1000000);
  burst.add(k_start + seconds(8), 5000);
  EXPECT_DOUBLE_EQ(*burst.bytes_per_second(k_start + seconds(10)), 1000.0);
  EXPECT_DOUBLE_EQ(*meter.bytes_per_second(k_start + milliseconds(12500)), 5000.0);
  EXPECT_DOUBLE_EQ(*meter.bytes_per_second(k_start + seconds(16)), 0.0);
}

struct Timed {
  int at_ms;
  // An event the patcher printed, or a look at what its sockets received.
  std::variant<events::Event, Receipt> what;
};

RunTracker replay(const std::vector<Timed>& script) {
  RunTracker tracker(k_start);
  for (const Timed& step : script) {
    const auto at = k_start + milliseconds(step.at_ms);
    if (const auto* receipt = std::get_if<Receipt>(&step.what)) {
      tracker.on_receipt(*receipt, at);
    } else {
      tracker.on_event(std::get<events::Event>(step.what), at);
    }
  }
  return tracker;
}

TEST(RunTracker, WaitsOnTheNetworkOnlyForTheManifestAndInsideDownloads) {
  struct Case {
    std::vector<Timed> script;
    Stage stage;
    std::optional<Clock::duration> waiting_at_10s;
  };
  const std::vector<Case> cases = {
      // Before its first line the patcher's sockets are the only sign of
      // data: silence is only silence where they can be seen.
      {{}, Stage::fetching_manifest, std::nullopt},
      {{{0, Receipt::unseen}, {9000, Receipt::unseen}}, Stage::fetching_manifest, std::nullopt},
      {{{0, Receipt::none}, {9000, Receipt::none}}, Stage::fetching_manifest, seconds(10)},
      {{{0, Receipt::none}, {3000, Receipt::arrived}, {9000, Receipt::none}},
       Stage::fetching_manifest,
       seconds(7)},
      {{{0, Receipt::none}, {3000, Receipt::arrived}, {9000, Receipt::unseen}},
       Stage::fetching_manifest,
       std::nullopt},
      {{{1000, events::Message(events::ManifestUnsigned{})}}, Stage::checking, std::nullopt},
      // A line this front-end does not know still says the manifest is in.
      {{{1000, events::Message(std::string("a newer patcher's line"))}},
       Stage::checking,
       std::nullopt},
      {{{1000, events::Verify{1, "a", 2}}}, Stage::checking, std::nullopt},
      {{{1000, events::FileStart{"a", "ff", 10}}}, Stage::downloading, seconds(9)},
      // Inside a download the events tell of data; unseen sockets change
      // nothing, bytes seen on them count like an event.
      {{{1000, events::FileStart{"a", "ff", 10}}, {2000, Receipt::unseen}},
       Stage::downloading,
       seconds(9)},
      {{{1000, events::FileStart{"a", "ff", 10}}, {6000, Receipt::arrived}},
       Stage::downloading,
       seconds(4)},
      {{{1000, events::FileStart{"a", "ff", 10}}, {4000, events::Progress{5, 10, "a", 10, 5}}},
       Stage::downloading,
       seconds(6)},
      {{{1000, events::FileStart{"a", "ff", 10}},
        {2000, events::Message(events::TransferDone{10, 10})}},
       Stage::verifying,
       std::nullopt},
      {{{1000, events::FileStart{"a", "ff", 10}},
        {2000, events::Message(events::PartComplete{10})}},
       Stage::verifying,
       std::nullopt},
      {{{1000, events::Message(events::Pruning{"old.pak"})}}, Stage::pruning, std::nullopt},
      {{{1000, events::Complete{0, "live", 0, "1"}}}, Stage::complete, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RunTracker tracker = replay(cases[i].script);
    EXPECT_EQ(tracker.stage(), cases[i].stage) << i;
    EXPECT_EQ(tracker.waiting_for(k_start + seconds(10)), cases[i].waiting_at_10s) << i;
  }
}

TEST(RunTracker, PruningNamesTheFileBeingRemoved) {
  const RunTracker tracker = replay({
      {0, events::Verify{1, "kept.pak", 1}},
      {1000, events::Message(events::Pruning{"old/data \"x\".pak"})},
  });
  EXPECT_EQ(tracker.stage(), Stage::pruning);
  EXPECT_EQ(tracker.path(), "old/data \"x\".pak");
}

TEST(RunTracker, BytesLeftByAnEarlierRunAreNotSpeed) {
  const RunTracker tracker = replay({
      {0, events::Manifest{"demo", 1, "live", 3000000, 1, "1"}},
      {0, events::FileStart{"a", "ff", 3000000}},
      // An earlier run left two MB in the part file.
      {100, events::Progress{2000000, 3000000, "a", 3000000, 2000000}},
      {1000, events::Progress{2100000, 3000000, "a", 3000000, 2100000}},
      {2000, events::Progress{2200000, 3000000, "a", 3000000, 2200000}},
      {2000, events::Message(events::TransferDone{3000000, 1000000})},
      {2000, events::FileDone{"a", 3000000, 3000000, 3000000}},
  });
  EXPECT_DOUBLE_EQ(*tracker.speed().bytes_per_second(k_start + seconds(2)), 100000.0);
  EXPECT_EQ(tracker.fetched(), 1000000U);
  EXPECT_EQ(tracker.files_done(), 1U);
  EXPECT_EQ(tracker.total_downloaded(), 3000000U);
}

TEST(RunTracker, AFirstReadCountsTowardTheSpeed) {
  const RunTracker tracker = replay({
      {0, events::Manifest{"demo", 2, "live", 200, 2, "1"}},
      {0, events::FileStart{"a", "ff", 100}},
      {500, events::Progress{100, 100, "a", 200, 100}},
      {500, events::FileStart{"b", "ee", 100}},
      {1000, events::Progress{100, 100, "b", 200, 200}},
  });
  EXPECT_DOUBLE_EQ(*tracker.speed().bytes_per_second(k_start + seconds(1)), 200.0);
}

// Attempt 1 puts a.pak (1000 bytes) in place and leaves 500 of b.pak's
// 2000 on disk; attempt 2 plans b.pak alone and resumes it from there.
TEST(RunTracker, ARetryCountsOnFromTheFirstAttemptAndNamesItsResume) {
  RunTracker tracker(k_start);
  const auto at = [](int ms) { return k_start + milliseconds(ms); };
  tracker.on_event(events::Manifest{"demo", 2, "live", 3000, 2, "1"}, at(0));
  tracker.on_event(events::FileStart{"a.pak", "aa", 1000}, at(0));
  tracker.on_event(events::Progress{1000, 1000, "a.pak", 3000, 1000}, at(10));
  tracker.on_event(events::Message(events::TransferDone{1000, 1000}), at(10));
  tracker.on_event(events::FileDone{"a.pak", 1000, 3000, 1000}, at(10));
  tracker.on_event(events::FileStart{"b.pak", "bb", 2000}, at(10));
  EXPECT_EQ(tracker.on_event(events::Progress{500, 2000, "b.pak", 3000, 1500}, at(20)),
            std::nullopt);
  EXPECT_TRUE(tracker.left_part_file());

  tracker.begin_attempt(at(30));
  tracker.on_event(events::Verify{1, "a.pak", 2}, at(40));
  tracker.on_event(events::Manifest{"demo", 1, "live", 2000, 2, "1"}, at(40));
  // Before b.pak's resume, the attempt counts nothing on disk yet.
  EXPECT_EQ(tracker.total_downloaded(), 1500U);
  EXPECT_EQ(tracker.total_bytes(), 3000U);
  EXPECT_EQ(tracker.changed_files(), 2U);
  tracker.on_event(events::FileStart{"b.pak", "bb", 2000}, at(40));
  // Less than one read, so only where attempt 1 left it tells a resume.
  EXPECT_EQ(tracker.on_event(events::Progress{500, 2000, "b.pak", 2000, 500}, at(50)),
            (events::Resume{500, "b.pak", 2000}));
  tracker.on_event(events::Progress{2000, 2000, "b.pak", 2000, 2000}, at(60));
  // Resumed, but every byte came over the network in this update.
  EXPECT_EQ(tracker.totals(), (events::Fetched{3000, 3000, 0, 3000}));
  tracker.on_event(events::Message(events::TransferDone{2000, 1500}), at(60));
  tracker.on_event(events::FileDone{"b.pak", 2000, 2000, 2000}, at(60));
  EXPECT_EQ(tracker.totals(), (events::Fetched{3000, 3000, 0, 3000}));
  EXPECT_EQ(tracker.files_done(), 2U);
}

TEST(RunTracker, BytesAnEarlierRunLeftCountOnceThroughAttemptsThatGotNowhere) {
  RunTracker tracker(k_start);
  const auto at = [](int ms) { return k_start + milliseconds(ms); };
  tracker.on_event(events::Manifest{"demo", 1, "live", 3000000, 1, "1"}, at(0));
  tracker.on_event(events::FileStart{"a", "ff", 3000000}, at(0));
  // An earlier run left two MB; this attempt adds a tenth of one and fails.
  tracker.on_event(events::Progress{2000000, 3000000, "a", 3000000, 2000000}, at(10));
  tracker.on_event(events::Progress{2100000, 3000000, "a", 3000000, 2100000}, at(20));
  tracker.begin_attempt(at(30));
  // The next one fails before the manifest.
  tracker.begin_attempt(at(40));
  tracker.on_event(events::Manifest{"demo", 1, "live", 3000000, 1, "1"}, at(50));
  tracker.on_event(events::FileStart{"a", "ff", 3000000}, at(50));
  tracker.on_event(events::Progress{2100000, 3000000, "a", 3000000, 2100000}, at(60));
  EXPECT_EQ(tracker.resumed(), 2000000U);
  EXPECT_EQ(tracker.fetched(), 100000U);
}

// The patcher's own count at the end of a transfer settles what its first
// event could not tell apart from a read.
TEST(RunTracker, AResumeOfLessThanOneReadIsSettledWhenTheTransferEnds) {
  const RunTracker tracker = replay({
      {0, events::Manifest{"demo", 1, "live", 3000, 1, "1"}},
      {0, events::FileStart{"a", "ff", 3000}},
      {100, events::Progress{1000, 3000, "a", 3000, 1000}},
      {200, events::Progress{3000, 3000, "a", 3000, 3000}},
      {200, events::Message(events::TransferDone{3000, 2000})},
  });
  EXPECT_EQ(tracker.fetched(), 2000U);
  EXPECT_EQ(tracker.resumed(), 1000U);
}

} // namespace
} // namespace ombrel::update
