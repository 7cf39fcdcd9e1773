#pragma once

#include <ombrel/core/posix_path.hpp>

#include <sys/stat.h>

namespace ombrel {

// What this tool reads of a stat(2) record.
[[nodiscard]] FileMetadata file_metadata_of(const struct stat& st);

} // namespace ombrel
