#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/publisher/file_stamp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrel::publish {

// OUT's own bookkeeping, which is never served, pushed, collected or verified:
// OUT/.ombrel-publish/. Its stat caches: one per source root for the digests
// of source files, and one for the blobs last found intact.
[[nodiscard]] std::filesystem::path bookkeeping_dir(const std::filesystem::path& out);
[[nodiscard]] std::filesystem::path source_cache_path(const std::filesystem::path& out,
                                                      const std::filesystem::path& source_root);
[[nodiscard]] std::filesystem::path blob_cache_path(const std::filesystem::path& out);
// The scope of the blob cache, where a source cache has its root.
inline constexpr std::string_view k_blob_cache_scope = "blobs";

// Digests of files by name, each with the stamp the file had when it was
// hashed. A digest is handed back only for the same stamp, and only when the
// file last changed before the cache was written, by more than the
// timestamp granularity: a file changed in the tick the cache was written
// may have changed again after it was hashed without its stamp showing it
// ("racily clean"), so it is hashed again. The cache's write time is its own
// modification time, from the same clock as the stamps it holds. A cache is
// only ever a shortcut: whatever it says that reality contradicts costs a
// hash, never a wrong digest.
class StatCache {
public:
  // An empty cache for `scope` (the source root, or "blobs").
  explicit StatCache(std::string scope);

  // The cache at `path` for the same scope. A missing file is an empty
  // cache; one that cannot be read, is damaged, too large or of another scope
  // or format is an empty cache too, with the reason in `warning`.
  [[nodiscard]] static StatCache load(const std::filesystem::path& path, std::string scope,
                                      std::optional<std::string>& warning);

  // How close to a cache written at `written_ns` a change must be to make a
  // file racily clean: a tick of the kernel's clock where the file system
  // keeps nanoseconds, two seconds where it keeps whole seconds (or even
  // ones, as FAT does).
  [[nodiscard]] static std::int64_t granularity_ns(std::int64_t written_ns);

  // The digest recorded for `name` when `stamp` is the one it was recorded
  // with and the file is not racily clean.
  [[nodiscard]] std::optional<std::string> digest(const std::string& name,
                                                  const FileStamp& stamp) const;

  // Records `name` for the next cache, which save writes: a name not
  // recorded again is forgotten unless carry_over kept it.
  void record(const std::string& name, const FileStamp& stamp, const std::string& sha256);
  // Keeps every entry loaded but not recorded again that is not racily
  // clean (a blob no release touched is still the blob that was checked); a
  // racily clean one would look settled next to a later write time.
  void carry_over();
  // Drops `name` from the next cache (a blob found damaged).
  void forget(const std::string& name);

  // Writes the recorded entries atomically.
  [[nodiscard]] Status save(const std::filesystem::path& path) const;

  struct Entry {
    FileStamp stamp;
    std::string sha256;
  };
  // Looked up once for every file of a release: by hash, not by order.
  using Entries = std::unordered_map<std::string, Entry>;

private:
  [[nodiscard]] bool settled(const FileStamp& stamp) const;

  std::string m_scope;
  // When the loaded cache was written; nothing loaded is trusted without it.
  std::optional<std::int64_t> m_written_ns;
  Entries m_loaded;
  Entries m_recorded;
};

} // namespace ombrel::publish
