#pragma once

#include <ombrel/core/error.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel::publish {

// A file of OUT's bookkeeping as it was read, with the modification time the
// racily-clean rule measures against.
struct BookkeepingFile {
  std::string text;
  std::int64_t modified_ns = 0;
};

// Reads one of OUT's bookkeeping files (stat caches, recorded MD5s) only
// when it is a regular file of at most `most_bytes`, without following a
// link or waiting on a FIFO; `what` names it in the refusal ("a cache").
[[nodiscard]] Result<BookkeepingFile> read_bookkeeping_file(const std::filesystem::path& path,
                                                            std::uint64_t most_bytes,
                                                            std::string_view what);

} // namespace ombrel::publish
