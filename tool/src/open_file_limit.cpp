#include <ombrel/tool/open_file_limit.hpp>

#include <sys/resource.h>

#if defined(__APPLE__)
#include <algorithm>
#include <climits>
#endif

namespace ombrel::tool {

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, even under an unlimited hard one.
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (wanted <= limit.rlim_cur) {
    return;
  }
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace ombrel::tool
