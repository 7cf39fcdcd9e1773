#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ombrel::publish {

// The long pieces of work a subcommand reports on as it goes.
enum class Work {
  // A release reads and hashes its source files, writing the blobs OUT lacks.
  hashing_files,
  // verify, promote and rollback hash the blobs that manifests name.
  checking_blobs,
  // gc removes what nothing needs any more.
  removing_files,
  // push uploads what the bucket lacks.
  uploading_files,
};

struct WorkProgress {
  Work work = Work::hashing_files;
  std::size_t items_done = 0;
  std::size_t items_total = 0;
  // Zero totals for work that counts items alone.
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// Told after every item, with counts that only rise until they reach the
// totals; a piece of work of no items is not told at all. It may be told from
// several threads, one call at a time.
using ProgressObserver = std::function<void(const WorkProgress&)>;

// Tells `observe`, when there is one.
inline void tell(const ProgressObserver& observe, const WorkProgress& progress) {
  if (observe) {
    observe(progress);
  }
}

// "hashed 1000/8837 files, 52428800/1073741824 bytes", "removed 3/9 files":
// one plain line, without its line feed.
[[nodiscard]] std::string progress_text(const WorkProgress& progress);

// The verb the work is shown under while it runs: "hashing", "checking",
// "removing".
[[nodiscard]] std::string_view work_label(Work work);

// What the work counts: "files", "blobs".
[[nodiscard]] std::string_view work_noun(Work work);

// When a log, which keeps every line, gets one: each time another
// k_items_per_line items or k_bytes_per_line bytes are done since the last
// line, and at the end of work that reached either amount. Smaller work is
// over before a line about it could help, and says nothing.
class PlainProgressPace {
public:
  static constexpr std::size_t k_items_per_line = 1000;
  static constexpr std::uint64_t k_bytes_per_line = std::uint64_t{1} << 30;

  [[nodiscard]] bool due(const WorkProgress& progress);

private:
  Work m_work = Work::hashing_files;
  std::size_t m_items_total = 0;
  std::size_t m_items_shown = 0;
  std::uint64_t m_bytes_shown = 0;
};

} // namespace ombrel::publish
