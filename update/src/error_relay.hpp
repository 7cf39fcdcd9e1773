#pragma once

#include <string>
#include <string_view>

namespace ombrel::update {

// What the patcher wrote carries what the server sent (a hostile manifest
// path, a redirect's address); on a terminal its control characters are
// shown, never obeyed. Anywhere else it passes byte for byte.
void relay_to_stderr(std::string_view text);

// The patcher's standard error as relay_to_stderr passes it, with the
// report's "Error:" in colour where warnings are.
void relay_errors(std::string_view text);

// The first line of `text`, without its line feed.
[[nodiscard]] std::string first_line(std::string_view text);

} // namespace ombrel::update
