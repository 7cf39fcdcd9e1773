/*
 * Finds, reads and writes the manifest documents a release keeps under OUT: the blobs, channel,
 * history and retired paths, sorted listings of channels and history files, and an exclusive lock
 * that keeps a second publisher out of OUT. A manifest is read only when a regular file stands at
 * its name, and is parsed into a PublishedManifest envelope. write_manifest_document is the write
 * path: it stores the document under history, makes that durable, then hands it to serve_document.
 * serve_document moves any different document the channel served before into retired, stamped with
 * the time, and then replaces the served one.
 */
#include <ombrel/publisher/release_store.hpp>

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/durable.hpp>

#include <openssl/evp.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace ombrel::publish {
namespace {

constexpr std::string_view k_suffix = server_layout::k_manifest_suffix;

// Not following a link nor waiting on a FIFO: whatever stands at a manifest's
// name in OUT is read only when it is a regular file, so nothing planted there
// can hold OUT's lock forever.
Result<std::string> read_whole(const std::filesystem::path& path) {
  const auto not_regular = [&] { return fail(display_path(path) + " is not a regular file"); };
  // Under O_NOFOLLOW a link at the name fails the open with ELOOP, and O_NONBLOCK lets a FIFO open
  // without waiting for a writer. Both ELOOP and ENXIO count as "not a regular file" rather than
  // as an I/O failure.
  auto opened = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!opened) {
    if (opened.error().os_error_number() == ELOOP || opened.error().os_error_number() == ENXIO) {
      return not_regular();
    }
    return fail(std::move(opened).error().context("open " + display_path(path)));
  }
  const UniqueFd fd = std::move(*opened);
  // The type is taken from the open descriptor, not the path, so the file checked is the very one
  // read; this is where a FIFO opened without blocking is turned away.
  if (OMBREL_TRY_CONTEXT(fd_metadata(fd), "stat " + display_path(path)).type != FileType::regular) {
    return not_regular();
  }
  std::string text;
  std::array<std::byte, 64 * 1024> buffer{};
  // Reads 64 KiB at a time until read_some reports zero bytes, which is end of file.
  for (;;) {
    const std::size_t count =
        OMBREL_TRY_CONTEXT(read_some(fd, buffer), "read " + display_path(path));
    if (count == 0) {
      return text;
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), count);
  }
}

bool is_manifest_name(std::string_view name) {
  // Strictly longer than the suffix, so a name made only of the suffix, with no channel or version
  // before it, is not taken as a manifest.
  return name.size() > k_suffix.size() && name.ends_with(k_suffix);
}

// The first 8 bytes of the document's SHA-256, written as 16 lowercase hex digits with the high
// nibble first; a byte 0xa7 becomes "a7".
std::string document_id(std::string_view document) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(document.data(), document.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char k_digits[] = "0123456789abcdef";
  constexpr std::size_t k_id_bytes = 8;
  std::string id;
  for (std::size_t i = 0; i < k_id_bytes; ++i) {
    id += k_digits[digest[i] >> 4];
    id += k_digits[digest[i] & 0xF];
  }
  return id;
}

} // namespace

std::filesystem::path blobs_dir(const std::filesystem::path& out) {
  return out / server_layout::k_blobs_dir;
}

std::filesystem::path channel_manifest_path(const std::filesystem::path& out,
                                            std::string_view channel) {
  return out / server_layout::channel_manifest_path(channel);
}

std::filesystem::path history_dir(const std::filesystem::path& out, std::string_view channel) {
  return out / server_layout::history_dir_path(channel);
}

std::filesystem::path history_manifest_path(const std::filesystem::path& out,
                                            std::string_view channel, std::string_view version) {
  return out / server_layout::history_manifest_path(channel, version);
}

std::filesystem::path retired_dir(const std::filesystem::path& out, std::string_view channel) {
  return out / "retired" / channel;
}

// Reads the leading seconds of a retired name that serve_document built as
// "<now_unix>-<id><suffix>". For "42-<id><suffix>" it gives 42. A name that starts with a dash,
// has none, or does not end in the suffix gives nothing, and so does "4x-..." because the number
// stops before the dash. A number too large for 64 bits gives nothing as well.
std::optional<std::uint64_t> retired_time(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || !is_manifest_name(name)) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, seconds);
  if (error != std::errc() || end != name.data() + dash) {
    return std::nullopt;
  }
  return seconds;
}

Result<PublishedManifest> read_published(const std::filesystem::path& path) {
  // Read before the record is built: leaving an initializer half done through
  // OMBREL_TRY's early return would skip the destructors of its finished members.
  std::string document = OMBREL_TRY(read_whole(path));
  auto envelope =
      OMBREL_TRY_CONTEXT(manifest_envelope_from_slice(std::as_bytes(std::span(document))),
                         "read manifest " + display_path(path));
  return PublishedManifest{
      .path = path, .document = std::move(document), .envelope = std::move(envelope)};
}

Result<std::optional<PublishedManifest>> read_channel(const std::filesystem::path& out,
                                                      std::string_view channel) {
  return reread_channel(out, channel, std::nullopt);
}

Result<std::optional<PublishedManifest>> reread_channel(const std::filesystem::path& out,
                                                        std::string_view channel,
                                                        std::optional<PublishedManifest> known) {
  const std::filesystem::path path = channel_manifest_path(out, channel);
  // Only a missing name means the channel has no manifest; any other stat failure falls through,
  // so read_whole reports it.
  if (const auto status = link_metadata(path);
      !status && status.error().os_error_number() == ENOENT) {
    return std::nullopt;
  }
  std::string document = OMBREL_TRY(read_whole(path));
  // Parsing a large channel's manifest costs many times reading it.
  if (known && known->path == path && known->document == document) {
    return known;
  }
  auto envelope =
      OMBREL_TRY_CONTEXT(manifest_envelope_from_slice(std::as_bytes(std::span(document))),
                         "read manifest " + display_path(path));
  return PublishedManifest{
      .path = path, .document = std::move(document), .envelope = std::move(envelope)};
}

Result<std::vector<std::string>> directory_names(const std::filesystem::path& dir) {
  // A missing directory lists as empty, not as an error.
  auto stream = DirStream::open(dir);
  if (!stream) {
    if (stream.error().os_error_number() == ENOENT) {
      return std::vector<std::string>{};
    }
    return fail(std::move(stream).error().context("open " + display_path(dir)));
  }
  std::vector<std::string> names;
  while (std::optional<DirEntry> entry =
             OMBREL_TRY_CONTEXT(stream->next(), "read " + display_path(dir))) {
    names.push_back(std::move(entry->name));
  }
  // Sorted so every listing comes back in the same order whatever the directory order.
  std::ranges::sort(names);
  return names;
}

Result<std::vector<std::string>> channel_names(const std::filesystem::path& out) {
  std::vector<std::string> channels;
  for (const std::string& name : OMBREL_TRY(directory_names(out / server_layout::k_channels_dir))) {
    if (is_manifest_name(name)) {
      // Drops the suffix, so the file "beta" followed by the suffix lists as channel "beta".
      channels.push_back(name.substr(0, name.size() - k_suffix.size()));
    }
  }
  return channels;
}

Result<std::vector<std::filesystem::path>> history_paths(const std::filesystem::path& out,
                                                         std::string_view channel) {
  std::vector<std::filesystem::path> paths;
  const std::filesystem::path dir = history_dir(out, channel);
  for (const std::string& name : OMBREL_TRY(directory_names(dir))) {
    if (is_manifest_name(name)) {
      paths.push_back(dir / name);
    }
  }
  return paths;
}

Result<std::vector<std::string>> history_channels(const std::filesystem::path& out) {
  std::vector<std::string> channels;
  const std::filesystem::path releases = out / server_layout::k_releases_dir;
  for (const std::string& name : OMBREL_TRY(directory_names(releases))) {
    const auto status = link_metadata(releases / name);
    // An entry whose metadata cannot be read, or which is not a directory, is left out without an
    // error.
    if (status && status->type == FileType::directory) {
      channels.push_back(name);
    }
  }
  return channels;
}

Result<OutLock> OutLock::take(const std::filesystem::path& out) {
  OMBREL_TRY_CONTEXT(create_directory_chain(out), "create " + display_path(out));
  DirectoryHandle handle =
      OMBREL_TRY_CONTEXT(DirectoryHandle::open(out), "open " + display_path(out));
  // The lock is tried, not waited for: a second publisher fails at once. It is held for as long as
  // the returned OutLock keeps the handle.
  if (OMBREL_TRY_CONTEXT(handle.try_lock_exclusive(), "lock " + display_path(out)) ==
      DirectoryHandle::Lock::held_elsewhere) {
    return fail("another ombrel-publish is changing " + display_path(out) +
                "; try again when it has finished");
  }
  return OutLock(std::move(handle));
}

Status serve_document(const std::filesystem::path& out, std::string_view channel,
                      std::string_view document, std::uint64_t now_unix) {
  const std::filesystem::path served = channel_manifest_path(out, channel);
  // Anything at the served name is read through read_whole, so something there that is not a
  // regular file makes the whole write fail.
  if (link_metadata(served)) {
    const std::string previous = OMBREL_TRY(read_whole(served));
    if (previous != document) {
      // The id in the name tells apart two different documents retired in the same second; a
      // document equal to the one served is not retired at all.
      OMBREL_TRY(
          write_atomic(retired_dir(out, channel) / (std::to_string(now_unix) + "-" +
                                                    document_id(previous) + std::string(k_suffix)),
                       std::as_bytes(std::span(previous))));
      // gc's grace period counts from the retired copy: it must not be lost
      // while the channel already serves the new document.
      OMBREL_TRY(make_directory_durable(out, retired_dir(out, channel)));
    }
  }
  // The served document is replaced only after its retired predecessor is durable.
  OMBREL_TRY(write_atomic(served, std::as_bytes(std::span(document))));
  OMBREL_TRY(make_directory_durable(out, served.parent_path()));
  return {};
}

Status write_manifest_document(const std::filesystem::path& out, const Manifest& manifest,
                               std::string_view document, std::uint64_t now_unix) {
  // The history copy is written and made durable before the channel serves the document. A stop in
  // between leaves the old document served and the new one present only in history.
  OMBREL_TRY(write_atomic(history_manifest_path(out, manifest.channel, manifest.version),
                          std::as_bytes(std::span(document))));
  OMBREL_TRY(make_directory_durable(out, history_dir(out, manifest.channel)));
  return serve_document(out, manifest.channel, document, now_unix);
}

} // namespace ombrel::publish
