/*
 * Turns an operating-system error number into an error whose text is the system's message plus
 * "(os error N)".
 */
#include <ombrel/core/error.hpp>

#include <cerrno>
#include <cstring>

namespace ombrel {

Error os_error(int error_number) {
  Error error(std::string(std::strerror(error_number)) + " (os error " +
              std::to_string(error_number) + ")");
  error.m_os_error_number = error_number;
  return error;
}

Error last_os_error() { return os_error(errno); }

} // namespace ombrel
