#pragma once

#include <cstddef>

namespace ombrel::http {

// The PEM bundle of public root certificates that HTTPS servers must chain to,
// embedded at build time (see patcher/CMakeLists.txt).
extern const unsigned char k_builtin_roots_pem[];
extern const std::size_t k_builtin_roots_pem_size;

} // namespace ombrel::http
