#pragma once

#include <functional>
#include <string_view>

namespace ombrel::tool {

// The exit status of an abnormal end: standard output could not be written,
// or an internal error escaped.
inline constexpr int k_abnormal_end = 101;

// Writes "{diagnostic}\n" to standard error and ends the process at once with
// k_abnormal_end, without unwinding: whatever was running cannot go on.
[[noreturn]] void end_abnormally(std::string_view diagnostic);

// Runs a tool's body and returns its exit status. Nothing in a body throws on
// purpose; what does escape (memory exhaustion, a broken invariant) is reported
// as "internal error: {what}" and gives k_abnormal_end, never a crash.
[[nodiscard]] int run_guarded(const std::function<int()>& body);

} // namespace ombrel::tool
