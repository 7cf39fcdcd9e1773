/*
 * Checks three ways work progress is shown: progress_text for plain text, PlainProgressPace for
 * when a plain line is due, and fit_progress_line for a terminal line that drops fields to fit a
 * width. A WorkProgress is built as kind of work, items done, items total, bytes done and bytes
 * total, in that order.
 */
#include <ombrel/publisher/progress_view.hpp>
#include <ombrel/publisher/work_progress.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::publish {
namespace {

// One GiB and one MiB in bytes, used to build byte counts and rates.
constexpr std::uint64_t k_gib = std::uint64_t{1} << 30;
constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;

TEST(WorkProgress, PlainTextNamesTheWorkAndBothCounts) {
  const struct {
    WorkProgress progress;
    std::string_view text;
  } cases[] = {
      {{Work::hashing_files, 1000, 8837, 52428800, 1073741824},
       "hashed 1000/8837 files, 52428800/1073741824 bytes"},
      {{Work::checking_blobs, 3, 3, 13, 13}, "checked 3/3 blobs, 13/13 bytes"},
      // gc counts files alone.
      {{Work::removing_files, 2, 9, 0, 0}, "removed 2/9 files"},
      {{Work::uploading_files, 4, 7, 300, 9000}, "uploaded 4/7 files, 300/9000 bytes"},
  };
  for (const auto& [progress, text] : cases) {
    // Each work kind has its own past-tense verb and item noun.
    EXPECT_EQ(progress_text(progress), text);
  }
}

// Feeds one piece of work item by item, every item `item_bytes` long, and
// returns the counts at which a plain line was due.
std::vector<std::size_t> lines_due(PlainProgressPace& pace, Work work, std::size_t items,
                                   std::uint64_t item_bytes) {
  std::vector<std::size_t> due;
  // Counting starts at 1, so the last call reports items done equal to the total, which is where
  // an end-of-work line can be due.
  for (std::size_t done = 1; done <= items; ++done) {
    if (pace.due({work, done, items, done * item_bytes, items * item_bytes})) {
      due.push_back(done);
    }
  }
  return due;
}

// The expected counts show the rule. A line is due every 1000 items or every GiB of bytes passed.
// One more comes at the end, but only when the work reached 1000 items or a GiB in total. For 3
// files of 600 MiB, the second file brings 1200 MiB, past 1 GiB, and the third ends the work. 999
// one-byte items reach neither threshold.
TEST(PlainProgressPace, ALineEveryThousandItemsOrGibibyteAndAtTheEndOfLargeWork) {
  const struct {
    std::string_view name;
    std::size_t items;
    std::uint64_t item_bytes;
    std::vector<std::size_t> due;
  } cases[] = {
      {"small work says nothing", 999, 1, {}},
      {"exactly a thousand", 1000, 1, {1000}},
      {"every thousand, then the end", 2500, 1, {1000, 2000, 2500}},
      {"items without bytes", 2001, 0, {1000, 2000, 2001}},
      {"few large files", 3, 600 * k_mib, {2, 3}},
      {"one file of a gibibyte", 1, k_gib, {1}},
      {"one file just short of it", 1, k_gib - 1, {}},
  };
  for (const auto& [name, items, item_bytes, due] : cases) {
    // A fresh pace per case, so no count carries over between cases.
    PlainProgressPace pace;
    EXPECT_EQ(lines_due(pace, Work::hashing_files, items, item_bytes), due) << name;
  }
}

// One pace object serves three pieces of work in a row. Each piece must be counted from zero, so
// the repeated check run gets lines at 1000 and 1500 just like the first.
TEST(PlainProgressPace, EachPieceOfWorkIsPacedAfresh) {
  PlainProgressPace pace;

  EXPECT_EQ(lines_due(pace, Work::checking_blobs, 1500, 1), (std::vector<std::size_t>{1000, 1500}));
  // verify --repair checks the same blobs again.
  EXPECT_EQ(lines_due(pace, Work::checking_blobs, 1500, 1), (std::vector<std::size_t>{1000, 1500}));
  EXPECT_EQ(lines_due(pace, Work::removing_files, 1200, 0), (std::vector<std::size_t>{1000, 1200}));
}

TEST(ProgressLine, ShowsPercentBarCountsRateAndTimeLeft) {
  // The percent follows bytes: 1.5 of 3 GiB is 50%, which is half of the 20-character bar. The ETA
  // comes from the 1.5 GiB left at 100 MiB/s: 1536 / 100 = 15.36 seconds, shown as 0:16, so it is
  // rounded up. With colour on, ANSI escapes make the percent bold and the bar cyan.
  const WorkProgress progress{Work::hashing_files, 4000, 8837, 3 * k_gib / 2, 3 * k_gib};

  EXPECT_EQ(fit_progress_line(progress, 100.0 * k_mib, 200, Colour::off),
            "hashing   50%  [##########..........]  1.5 GiB/3.0 GiB  4000/8837 files  "
            "100.0 MiB/s  ETA 0:16");
  EXPECT_EQ(fit_progress_line(progress, 100.0 * k_mib, 200, Colour::on),
            "hashing  \x1b[1m 50%\x1b[0m  \x1b[36m[##########..........]\x1b[0m  "
            "1.5 GiB/3.0 GiB  4000/8837 files  100.0 MiB/s  ETA 0:16");
}

// As the width shrinks, fields drop in this order: bar, byte counts, item counts, rate, and
// finally label and percent, which are replaced by "...". Only the ETA always stays. For 1 of 4
// KiB at 1 KiB/s, 3 KiB remain, giving ETA 0:03. Without a rate the ETA reads --:--, and finished
// work shows 0:00.
TEST(ProgressLine, TheRestGivesWayToLabelPercentAndTimeLeft) {
  const WorkProgress blobs{Work::checking_blobs, 1, 4, 1024, 4096};
  // Removal has no bytes, so percent and ETA follow items: 30 of 120 is 25%, and the 90 left at 10
  // files/s give ETA 0:09.
  const WorkProgress removal{Work::removing_files, 30, 120, 0, 0};
  const struct {
    WorkProgress progress;
    std::optional<double> per_second;
    std::size_t width;
    std::string_view line;
  } cases[] = {
      {blobs, 1024.0, 79,
       "checking   25%  [##........]  1.0 KiB/4.0 KiB  1/4 blobs  1.0 KiB/s  ETA 0:03"},
      {blobs, 1024.0, 64, "checking   25%  1.0 KiB/4.0 KiB  1/4 blobs  1.0 KiB/s  ETA 0:03"},
      {blobs, 1024.0, 49, "checking   25%  1/4 blobs  1.0 KiB/s  ETA 0:03"},
      {blobs, 1024.0, 38, "checking   25%  1.0 KiB/s  ETA 0:03"},
      {blobs, 1024.0, 25, "checking   25%  ETA 0:03"},
      {blobs, 1024.0, 12, "... ETA 0:03"},
      // Before the rate is known, and once the work is done.
      {blobs, std::nullopt, 40, "checking   25%  1/4 blobs  ETA --:--"},
      {{Work::checking_blobs, 4, 4, 4096, 4096}, std::nullopt, 30, "checking  100%  ETA 0:00"},
      // Work without bytes goes by its items.
      {removal, 10.0, 79, "removing   25%  [##........]  30/120 files  10 files/s  ETA 0:09"},
  };
  for (const auto& [progress, per_second, width, line] : cases) {
    const std::string fitted = fit_progress_line(progress, per_second, width, Colour::off);
    EXPECT_EQ(fitted, line) << width;
    // With colour off, the fitted line must never be longer than the width asked for.
    EXPECT_LE(fitted.size(), width);
  }
}

} // namespace
} // namespace ombrel::publish
