/*
 * Keeps a per-tree cache that maps each file name to its last seen stat stamp and SHA-256, so an
 * unchanged file need not be hashed again. load reads a size-bounded text file, checks its header
 * and its scope, and parses one entry per line into the loaded set. digest answers only from that
 * loaded set, and only when the stamp matches exactly and is settled. record, carry_over and
 * forget build a separate recorded set. save writes only the recorded set, sorted by name. Any
 * reading failure leaves an empty cache, so a damaged file only costs rehashing.
 */
#include <ombrel/publisher/stat_cache.hpp>

#include <ombrel/publisher/bookkeeping_file.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace ombrel::publish {
namespace {

// parse refuses any file that does not begin with exactly this line, calling it a different
// version.
constexpr std::string_view k_format = "ombrel-publish stat cache 1\n";
// Far more than the entries of any tree this tool publishes take; a larger
// file is not read at all.
constexpr std::uint64_t k_most_bytes = 512ULL * 1024 * 1024;
// Limit on a counted name or scope; a larger length prefix marks the file as damaged and keeps
// `*length + 1` far from overflow.
constexpr std::size_t k_longest_name = 64 * 1024;
// A SHA-256 is 32 bytes, and at two hex characters per byte that gives 64 characters.
constexpr std::size_t k_digest_length = 64;

// Writes two lowercase digits per byte, high nibble first, so {0x0F, 0xA0} gives "0fa0", the same
// form is_digest accepts.
std::string hex_of(std::span<const unsigned char> bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += k_digits[byte >> 4];
    text += k_digits[byte & 0xF];
  }
  return text;
}

// Uppercase hex is rejected, so a digest read back must be in exactly the form hex_of writes.
bool is_digest(std::string_view text) {
  return text.size() == k_digest_length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Cuts the cache's text one field at a time; any deviation ends the reading.
class Reader {
public:
  explicit Reader(std::string_view text) : m_rest(text) {}

  [[nodiscard]] bool done() const { return m_rest.empty(); }

  // Consumes nothing on a mismatch, so the caller can still report the file as damaged.
  bool literal(std::string_view expected) {
    if (!m_rest.starts_with(expected)) {
      return false;
    }
    m_rest.remove_prefix(expected.size());
    return true;
  }

  // from_chars needs a digit (or '-' for a signed type) at the front and allows no spaces or '+'.
  // The number must be followed directly by `end`, which is consumed too. For example, "42 x" with
  // end ' ' gives 42 and leaves "x". An out-of-range value is also refused.
  template <typename Number>
  std::optional<Number> number(char end) {
    Number value{};
    const auto [stop, error] = std::from_chars(m_rest.data(), m_rest.data() + m_rest.size(), value);
    // Checking `stop` against the end of the text first keeps the dereference of `*stop` in
    // bounds.
    if (error != std::errc() || stop == m_rest.data() + m_rest.size() || *stop != end) {
      return std::nullopt;
    }
    m_rest.remove_prefix(static_cast<std::size_t>(stop - m_rest.data()) + 1);
    return value;
  }

  // "{length}:{bytes}" then `end`, so any byte may stand in a name.
  std::optional<std::string> counted(char end) {
    const auto length = number<std::size_t>(':');
    // The size check makes sure the terminator at index `*length` exists before it is read. For
    // example, "3:abc\n" gives "abc".
    if (!length || *length > k_longest_name || m_rest.size() < *length + 1 ||
        m_rest[*length] != end) {
      return std::nullopt;
    }
    std::string text(m_rest.substr(0, *length));
    m_rest.remove_prefix(*length + 1);
    return text;
  }

  // Unlike counted, the word cannot contain `end`. If `end` is missing, the reader is left as it
  // was.
  std::optional<std::string> word(char end) {
    const std::size_t stop = m_rest.find(end);
    if (stop == std::string_view::npos) {
      return std::nullopt;
    }
    std::string text(m_rest.substr(0, stop));
    m_rest.remove_prefix(stop + 1);
    return text;
  }

private:
  std::string_view m_rest;
};

// The fields are read in the order save writes them: size, modification time, change time, inode,
// device, digest, then the counted name. The digest is validated before the name is read.
std::optional<std::pair<std::string, StatCache::Entry>> read_entry(Reader& reader) {
  const auto size = reader.number<std::uint64_t>(' ');
  const auto modified = reader.number<std::int64_t>(' ');
  const auto changed = reader.number<std::int64_t>(' ');
  const auto inode = reader.number<std::uint64_t>(' ');
  const auto device = reader.number<std::uint64_t>(' ');
  auto sha256 = reader.word(' ');
  if (!size || !modified || !changed || !inode || !device || !sha256 || !is_digest(*sha256)) {
    return std::nullopt;
  }
  auto name = reader.counted('\n');
  if (!name) {
    return std::nullopt;
  }
  return std::pair(std::move(*name), StatCache::Entry{.stamp = {.size = *size,
                                                                .modified_ns = *modified,
                                                                .changed_ns = *changed,
                                                                .inode = *inode,
                                                                .device = *device},
                                                      .sha256 = std::move(*sha256)});
}

Result<StatCache::Entries> parse(std::string_view text, std::string_view scope) {
  Reader reader(text);
  if (!reader.literal(k_format)) {
    return fail("it is not a stat cache of this version");
  }
  const auto found_scope = reader.counted('\n');
  if (!found_scope) {
    return fail("it is damaged");
  }
  // A cache written for another scope is refused whole, so names from one tree are never matched
  // against the files of another.
  if (*found_scope != scope) {
    return fail("it belongs to " + display_path(*found_scope) + ", not " + display_path(scope));
  }
  StatCache::Entries entries;
  // One entry a line, each longer than this.
  constexpr std::size_t k_shortest_entry = 96;
  // This is only a capacity guess from the shortest possible line; the map grows past it if
  // needed.
  entries.reserve(text.size() / k_shortest_entry);
  while (!reader.done()) {
    auto entry = read_entry(reader);
    // A name that appears twice counts as damage, just like a malformed line.
    if (!entry || !entries.insert(std::move(*entry)).second) {
      return fail("it is damaged");
    }
  }
  return entries;
}

} // namespace

std::filesystem::path bookkeeping_dir(const std::filesystem::path& out) {
  return out / ".ombrel-publish";
}

// SHA-256 of the root's native path bytes, cut to the first 16 bytes, gives a 32-character hex
// file name under sources.
std::filesystem::path source_cache_path(const std::filesystem::path& out,
                                        const std::filesystem::path& source_root) {
  // A name of fixed length for any root; the root itself is in the file.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const std::string& root = source_root.native();
  EVP_Digest(root.data(), root.size(), digest.data(), &length, EVP_sha256(), nullptr);
  constexpr std::size_t k_name_bytes = 16;
  return bookkeeping_dir(out) / "sources" /
         hex_of(std::span(digest.data(), std::min<std::size_t>(length, k_name_bytes)));
}

std::filesystem::path blob_cache_path(const std::filesystem::path& out) {
  return bookkeeping_dir(out) / "blobs";
}

StatCache::StatCache(std::string scope) : m_scope(std::move(scope)) {}

// A missing file is the normal first run: it gives an empty cache and no warning. Any other read
// error or parse failure sets `warning` and also returns an empty cache. On success, the file's
// own modification time becomes the write time that settled compares against.
StatCache StatCache::load(const std::filesystem::path& path, std::string scope,
                          std::optional<std::string>& warning) {
  StatCache cache(std::move(scope));
  auto file = read_bookkeeping_file(path, k_most_bytes, "a cache");
  if (!file) {
    if (file.error().os_error_number() != ENOENT) {
      warning = "stat cache " + display_path(path) + " ignored: " + file.error().message() +
                "; every file is hashed";
    }
    return cache;
  }
  auto entries = parse(file->text, cache.m_scope);
  if (!entries) {
    warning = "stat cache " + display_path(path) + " ignored: " + entries.error().message() +
              "; every file is hashed";
    return cache;
  }
  cache.m_loaded = std::move(*entries);
  cache.m_written_ns = file->modified_ns;
  return cache;
}

// A write time with no sub-second part suggests a filesystem that keeps whole seconds, so two
// seconds of doubt are allowed. For example, written_ns 5'000'000'000 gives 2'000'000'000, while
// 5'000'000'001 gives 20'000'000.
std::int64_t StatCache::granularity_ns(std::int64_t written_ns) {
  constexpr std::int64_t k_second = 1'000'000'000;
  // Two ticks of a kernel counting 100 a second.
  constexpr std::int64_t k_fine = 20'000'000;
  return written_ns % k_second == 0 ? 2 * k_second : k_fine;
}

// A file touched within one timestamp tick of the cache write could have changed after it was
// hashed while keeping the same stamp. So both times must fall before the write time minus the
// granularity. For example, a write at 10.5 s gives a cutoff of 10.48 s, and an mtime of 10.49 s
// is not settled. With no loaded write time, nothing is settled.
bool StatCache::settled(const FileStamp& stamp) const {
  if (!m_written_ns) {
    return false;
  }
  const std::int64_t before = *m_written_ns - granularity_ns(*m_written_ns);
  return stamp.modified_ns < before && stamp.changed_ns < before;
}

// A hit needs an exact match on all five stamp fields, plus settled. Entries from record are not
// visible here in the same run.
std::optional<std::string> StatCache::digest(const std::string& name,
                                             const FileStamp& stamp) const {
  const auto found = m_loaded.find(name);
  if (found == m_loaded.end() || found->second.stamp != stamp || !settled(stamp)) {
    return std::nullopt;
  }
  return found->second.sha256;
}

// Goes into the recorded set that save writes, replacing any earlier entry for the same name.
void StatCache::record(const std::string& name, const FileStamp& stamp, const std::string& sha256) {
  m_recorded.insert_or_assign(name, Entry{.stamp = stamp, .sha256 = sha256});
}

// insert leaves names that are already recorded alone, so a fresh record wins whether it came
// before or after this call. Loaded entries that are not settled are dropped.
void StatCache::carry_over() {
  m_recorded.reserve(m_recorded.size() + m_loaded.size());
  for (const auto& [name, entry] : m_loaded) {
    if (settled(entry.stamp)) {
      m_recorded.insert({name, entry});
    }
  }
}

// Only the recorded set is touched. If forget ran before carry_over, a loaded settled entry for
// the same name would come back.
void StatCache::forget(const std::string& name) { m_recorded.erase(name); }

namespace {

// 24 characters hold any 64-bit value: at most 20 digits, or 19 plus a sign.
template <typename Number>
void append_number(std::string& text, Number value, char end) {
  std::array<char, 24> digits{};
  const auto stop = std::to_chars(digits.begin(), digits.end(), value).ptr;
  text.append(digits.begin(), stop);
  text += end;
}

} // namespace

// Writes the layout parse expects: header, counted scope, then one line per entry. Loaded entries
// that were never carried over or recorded are not written.
Status StatCache::save(const std::filesystem::path& path) const {
  // By name, so that the same entries always make the same file.
  std::vector<const Entries::value_type*> sorted;
  sorted.reserve(m_recorded.size());
  for (const auto& recorded : m_recorded) {
    sorted.push_back(&recorded);
  }
  std::ranges::sort(sorted, {},
                    [](const auto* recorded) -> const std::string& { return recorded->first; });
  std::string text(k_format);
  append_number(text, m_scope.size(), ':');
  text += m_scope;
  text += '\n';
  for (const auto* recorded : sorted) {
    const auto& [name, entry] = *recorded;
    const FileStamp& stamp = entry.stamp;
    append_number(text, stamp.size, ' ');
    append_number(text, stamp.modified_ns, ' ');
    append_number(text, stamp.changed_ns, ' ');
    append_number(text, stamp.inode, ' ');
    append_number(text, stamp.device, ' ');
    text += entry.sha256;
    text += ' ';
    append_number(text, name.size(), ':');
    text += name;
    text += '\n';
  }
  OMBREL_TRY_CONTEXT(write_atomic(path, std::as_bytes(std::span(text))),
                     "write " + display_path(path));
  return {};
}

} // namespace ombrel::publish
