/*
 * Gives Message its two constructors and every event kind its operator==. The patcher's own kinds
 * compare the members they list through std::tie, and the kinds ombrel-update adds compare through
 * same_members and their Layout table. A Message compares by its line alone and an Unknown by its
 * type alone.
 */
#include "layout.hpp"

#include <ombrel/events/event.hpp>

#include <tuple>
#include <utility>

namespace ombrel::events {

// From a line as printed: the fact is whatever read_message makes of that line.
Message::Message(std::string line) : m_line(std::move(line)), m_fact(read_message(m_line)) {}

// From a fact: the stored line is message_text(fact), and equality later looks only at that line.
Message::Message(const MessageFact& fact) : m_line(message_text(fact)), m_fact(fact) {}

// A file's first Progress reports an earlier run's bytes only when file_downloaded is above
// k_largest_read; exactly k_largest_read returns false.
bool reports_earlier_run(const Progress& first_of_file) {
  return first_of_file.file_downloaded > k_largest_read;
}

// These kinds compare no member, so any two values of one of them are equal.
bool operator==(const ManifestUnsigned&, const ManifestUnsigned&) { return true; }
bool operator==(const SignatureUnchecked&, const SignatureUnchecked&) { return true; }
bool operator==(const ManifestVerified& a, const ManifestVerified& b) {
  return a.channel == b.channel;
}
bool operator==(const FileMatches& a, const FileMatches& b) { return a.path == b.path; }
bool operator==(const DownloadStarted& a, const DownloadStarted& b) { return a.path == b.path; }
bool operator==(const PartComplete& a, const PartComplete& b) { return a.size == b.size; }
bool operator==(const RangeIgnored&, const RangeIgnored&) { return true; }
bool operator==(const TransferDone& a, const TransferDone& b) {
  return std::tie(a.length, a.received_this_run) == std::tie(b.length, b.received_this_run);
}
bool operator==(const Pruning& a, const Pruning& b) { return a.path == b.path; }
bool operator==(const Patched& a, const Patched& b) {
  return std::tie(a.channel, a.version, a.changed_files) ==
         std::tie(b.channel, b.version, b.changed_files);
}

// Only the line is compared; the fact is never looked at.
bool operator==(const Message& a, const Message& b) { return a.line() == b.line(); }
bool operator==(const Verify& a, const Verify& b) {
  return std::tie(a.checked, a.path, a.total) == std::tie(b.checked, b.path, b.total);
}
bool operator==(const Manifest& a, const Manifest& b) {
  return std::tie(a.app_id, a.changed_files, a.channel, a.total_bytes, a.total_files, a.version) ==
         std::tie(b.app_id, b.changed_files, b.channel, b.total_bytes, b.total_files, b.version);
}
bool operator==(const FileStart& a, const FileStart& b) {
  return std::tie(a.path, a.sha256, a.size) == std::tie(b.path, b.sha256, b.size);
}
bool operator==(const Progress& a, const Progress& b) {
  return std::tie(a.file_downloaded, a.file_size, a.path, a.total_bytes, a.total_downloaded) ==
         std::tie(b.file_downloaded, b.file_size, b.path, b.total_bytes, b.total_downloaded);
}
bool operator==(const FileDone& a, const FileDone& b) {
  return std::tie(a.path, a.size, a.total_bytes, a.total_downloaded) ==
         std::tie(b.path, b.size, b.total_bytes, b.total_downloaded);
}
bool operator==(const Complete& a, const Complete& b) {
  return std::tie(a.changed_files, a.channel, a.total_bytes, a.version) ==
         std::tie(b.changed_files, b.channel, b.total_bytes, b.version);
}
namespace {

// Equal when every member of the layout is: the front-end's events compare
// by the table they are written by.
template <class Kind>
bool same_members(const Kind& a, const Kind& b) {
  // member.field is a pointer to member applied to both sides; each_member stops at the first
  // unequal member and the result is false.
  return each_member<Kind>([&](const auto& member) { return a.*member.field == b.*member.field; });
}

} // namespace

// A member added to one of these kinds is covered here as soon as it has its Layout entry.
bool operator==(const UpdateStart& a, const UpdateStart& b) { return same_members(a, b); }
bool operator==(const Attempt& a, const Attempt& b) { return same_members(a, b); }
bool operator==(const Resume& a, const Resume& b) { return same_members(a, b); }
bool operator==(const Fetched& a, const Fetched& b) { return same_members(a, b); }
bool operator==(const Stall& a, const Stall& b) { return same_members(a, b); }
bool operator==(const StallEnd& a, const StallEnd& b) { return same_members(a, b); }
bool operator==(const Heartbeat& a, const Heartbeat& b) { return same_members(a, b); }
bool operator==(const Retry& a, const Retry& b) { return same_members(a, b); }
bool operator==(const RunError& a, const RunError& b) { return same_members(a, b); }
bool operator==(const DeltaFile& a, const DeltaFile& b) { return same_members(a, b); }
// An Unknown carries only its type, so that is all two of them can differ in.
bool operator==(const Unknown& a, const Unknown& b) { return a.type == b.type; }

} // namespace ombrel::events
