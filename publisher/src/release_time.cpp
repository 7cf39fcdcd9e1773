/*
 * Picks the release timestamp in whole Unix seconds. A given SOURCE_DATE_EPOCH value always wins,
 * and the clock is read only when none is given, so repeated builds can be stamped alike.
 */
#include <ombrel/publisher/release_time.hpp>

#include <algorithm>
#include <charconv>
#include <string>

namespace ombrel::publish {

Result<std::uint64_t> release_time(std::optional<std::string_view> source_date_epoch,
                                   std::chrono::system_clock::time_point now) {
  if (source_date_epoch) {
    const std::string_view text = *source_date_epoch;
    // from_chars alone would take a leading part ("12abc") or nothing at all.
    const bool digits_only =
        !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t seconds = 0;
    // Overflow is refused too: "18446744073709551616" is all digits, but from_chars reports it out
    // of range for uint64_t, so it fails instead of wrapping.
    if (!digits_only ||
        std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc()) {
      return fail("invalid SOURCE_DATE_EPOCH " + std::string(text) +
                  ": expected whole seconds since the Unix epoch");
    }
    return seconds;
  }
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 gives a negative count, which the unsigned result could not hold.
  if (since_epoch < 0) {
    return fail("the system clock is set before the Unix epoch");
  }
  return static_cast<std::uint64_t>(since_epoch);
}

} // namespace ombrel::publish
