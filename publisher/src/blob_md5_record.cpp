/*
 * Keeps a 32-hex-digit MD5 for each blob's SHA-256 digest in OUT's bookkeeping directory; without
 * it, as the warning says, blobs in the bucket are compared by reading them. load reads and parses
 * the file, md5 looks a digest up, record adds or replaces one, and save writes the whole map back
 * atomically.
 */
#include "blob_md5_record.hpp"

#include <ombrel/publisher/bookkeeping_file.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/stat_cache.hpp>

#include <algorithm>
#include <cerrno>

namespace ombrel::publish {
namespace {

// The file must begin with this exact header; any other format or version fails parse.
constexpr std::string_view k_format = "ombrel-publish blob md5 1\n";
constexpr std::size_t k_digest_length = 64;
constexpr std::size_t k_md5_length = 32;
// "{sha256} {md5}\n"
constexpr std::size_t k_line_length = k_digest_length + 1 + k_md5_length + 1;
// Far more than the blobs of any release this tool publishes take; a larger
// file is not read at all.
constexpr std::uint64_t k_most_bytes = 256ULL * 1024 * 1024;

// Only lowercase hex digits count, so an uppercase digest is damage.
bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::map<std::string, std::string, std::less<>>> parse(std::string_view text) {
  if (!text.starts_with(k_format)) {
    return fail("it is not a blob MD5 record of this version");
  }
  text.remove_prefix(k_format.size());
  // Every line is 98 bytes (64 + space + 32 + line feed), so a body whose size is not a multiple
  // of 98 is damaged.
  if (text.size() % k_line_length != 0) {
    return fail("it is damaged");
  }
  std::map<std::string, std::string, std::less<>> md5s;
  for (; !text.empty(); text.remove_prefix(k_line_length)) {
    const std::string_view line = text.substr(0, k_line_length);
    const std::string_view digest = line.substr(0, k_digest_length);
    const std::string_view md5 = line.substr(k_digest_length + 1, k_md5_length);
    // A repeated digest is damage too, since emplace refuses it.
    if (!is_hex(digest, k_digest_length) || line[k_digest_length] != ' ' ||
        !is_hex(md5, k_md5_length) || line.back() != '\n' ||
        !md5s.emplace(std::string(digest), std::string(md5)).second) {
      return fail("it is damaged");
    }
  }
  return md5s;
}

} // namespace

std::filesystem::path blob_md5_path(const std::filesystem::path& out) {
  return bookkeeping_dir(out) / "blob-md5";
}

BlobMd5Record BlobMd5Record::load(const std::filesystem::path& path,
                                  std::optional<std::string>& warning) {
  BlobMd5Record loaded;
  auto text = read_bookkeeping_file(path, k_most_bytes, "a record");
  if (!text) {
    // A missing file is an empty record with no warning; any other read failure warns.
    if (text.error().os_error_number() != ENOENT) {
      warning = "blob MD5 record " + display_path(path) + " ignored: " + text.error().message() +
                "; blobs in the bucket are compared by reading them";
    }
    return loaded;
  }
  auto md5s = parse(text->text);
  if (!md5s) {
    warning = "blob MD5 record " + display_path(path) + " ignored: " + md5s.error().message() +
              "; blobs in the bucket are compared by reading them";
    return loaded;
  }
  // Only a fully parsed file is kept; one bad line discards every entry.
  loaded.m_md5s = std::move(*md5s);
  return loaded;
}

std::optional<std::string> BlobMd5Record::md5(const std::string& digest) const {
  const auto found = m_md5s.find(digest);
  if (found == m_md5s.end()) {
    return std::nullopt;
  }
  return found->second;
}

void BlobMd5Record::record(const std::string& digest, const std::string& md5) {
  // A digest recorded again takes the new MD5.
  m_md5s.insert_or_assign(digest, md5);
}

Status BlobMd5Record::save(const std::filesystem::path& path) const {
  std::string text(k_format);
  text.reserve(k_format.size() + m_md5s.size() * k_line_length);
  // The map iterates sorted by digest, so the same entries always save as the same bytes.
  for (const auto& [digest, md5] : m_md5s) {
    text += digest;
    text += ' ';
    text += md5;
    text += '\n';
  }
  // The bookkeeping directory may not exist yet on the first save.
  OMBREL_TRY_CONTEXT(ensure_parent(path), "write " + display_path(path));
  OMBREL_TRY_CONTEXT(write_atomic(path, std::as_bytes(std::span(text))),
                     "write " + display_path(path));
  return {};
}

} // namespace ombrel::publish
