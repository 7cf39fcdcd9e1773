#pragma once

#include <ombrel/core/error.hpp>

#include <string>

namespace ombrel::tool {

// The failed run's report for standard error: "Error: {outermost}", then under
// "Caused by:" one cause indented by four blanks, or several numbered from
// "    0: "; ends with "\n".
[[nodiscard]] std::string render_report(const Error& error);

} // namespace ombrel::tool
