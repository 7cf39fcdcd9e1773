#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/publisher/file_stamp.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
// file last changed well before the cache was begun: a file changed within
// the timestamp granularity of that moment may have changed again after it
// was hashed without its stamp showing it ("racily clean"), so it is hashed
// again. A cache is only ever a shortcut: whatever it says that reality
// contradicts costs a hash, never a wrong digest.
class StatCache {
public:
  // Changes this close to the cache's beginning are not trusted: coarse
  // enough for file systems that keep whole or even seconds.
  static constexpr std::int64_t k_granularity_ns = 2'000'000'000;

  // An empty cache for `scope` (the source root, or "blobs"), begun at
  // `begun_ns` by the wall clock, before anything it records was looked at.
  StatCache(std::string scope, std::int64_t begun_ns);

  // The cache at `path` for the same scope, begun again at `begun_ns` with
  // the entries it held. A missing file is an empty cache; one that cannot be
  // read, is damaged, too large or of another scope or format is an empty
  // cache too, with the reason in `warning`.
  [[nodiscard]] static StatCache load(const std::filesystem::path& path, std::string scope,
                                      std::int64_t begun_ns, std::optional<std::string>& warning);

  // The digest recorded for `name` when `stamp` is the one it was recorded
  // with and the file last changed before the recording cache was begun.
  [[nodiscard]] std::optional<std::string> digest(const std::string& name,
                                                  const FileStamp& stamp) const;

  // Records `name`, looked at after this cache was begun, for the next
  // cache, which save writes: a name not recorded again is forgotten unless
  // carry_over kept it.
  void record(const std::string& name, const FileStamp& stamp, const std::string& sha256);
  // Keeps every entry loaded but not recorded again, with the time it was
  // recorded (a blob no release touched is still the blob that was checked).
  void carry_over();
  // Drops `name` from the next cache (a blob found damaged).
  void forget(const std::string& name);

  // Writes the recorded entries atomically.
  [[nodiscard]] Status save(const std::filesystem::path& path) const;

  struct Entry {
    FileStamp stamp;
    std::string sha256;
    // When the cache that looked at the file was begun: the moment the
    // racily-clean rule measures the file's changes against.
    std::int64_t begun_ns = 0;
  };

private:
  std::string m_scope;
  std::int64_t m_begun_ns;
  std::map<std::string, Entry> m_loaded;
  std::map<std::string, Entry> m_recorded;
};

} // namespace ombrel::publish
