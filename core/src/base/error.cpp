#include <ombrel/core/error.hpp>

#include <cerrno>
#include <cstring>

namespace ombrel {

Error os_error(int error_number) {
  return Error(std::string(std::strerror(error_number)) + " (os error " +
               std::to_string(error_number) + ")");
}

Error last_os_error() { return os_error(errno); }

} // namespace ombrel
