#pragma once

// What the tools' command lines share: how parsing ends the process's
// business, and the name a usage line gives the program.

#include <string>
#include <string_view>

namespace ombrel::tool {

// Parsing ended the process's business: a help screen or a version (status
// 0, standard output) or a usage error (status 2, standard error).
struct CliExit {
  int status;
  std::string text;
};

// The last component of the program's path when it is a real name and valid
// UTF-8; `fallback` (the command's own name) otherwise.
[[nodiscard]] std::string program_name(const char* program_path, std::string_view fallback);

} // namespace ombrel::tool
