/*
 * Finds the user's home directory, first from HOME, then from the password database entry of the
 * real user ID through getpwuid_r.
 */
#include <ombrel/tool/home_directory.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ombrel::tool {

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // The entry's strings live in the buffer; a buffer too small is grown.
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  constexpr std::size_t k_largest_buffer = 1U << 20;
  // ERANGE means the entry's strings do not fit. The buffer doubles from 4096 up to 1 MiB, and an
  // entry still too large yields nothing.
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < k_largest_buffer) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(entry.pw_dir);
}

} // namespace ombrel::tool
