#include <ombrel/core/dir_stream.hpp>

#include <cerrno>
#include <string_view>

namespace ombrel {
namespace {

std::optional<FileType> type_of(unsigned char d_type) {
  switch (d_type) {
  case DT_REG:
    return FileType::regular;
  case DT_DIR:
    return FileType::directory;
  case DT_LNK:
    return FileType::symlink;
  case DT_UNKNOWN:
    return std::nullopt;
  default:
    return FileType::other;
  }
}

} // namespace

Result<DirStream> DirStream::open(const std::filesystem::path& dir) {
  DIR* handle = ::opendir(OMBREL_TRY(os_path(dir)));
  if (handle == nullptr) {
    return fail(last_os_error());
  }
  return DirStream(handle);
}

Result<DirStream> DirStream::adopt(UniqueFd dir) {
  DIR* handle = ::fdopendir(dir.get());
  if (handle == nullptr) {
    return fail(last_os_error());
  }
  // closedir closes the descriptor from now on.
  static_cast<void>(dir.release());
  return DirStream(handle);
}

Result<std::optional<DirEntry>> DirStream::next() {
  for (;;) {
    // readdir reports its end and its errors alike with a null pointer;
    // only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(m_dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(last_os_error());
      }
      return std::nullopt;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      return DirEntry{.name = std::string(name), .type = type_of(entry->d_type)};
    }
  }
}

} // namespace ombrel
