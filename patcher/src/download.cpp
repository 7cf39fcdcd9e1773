#include <ombrel/patcher/download.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/patcher/http.hpp>
#include <ombrel/patcher/replace.hpp>

#include <array>
#include <fcntl.h>
#include <memory>
#include <optional>

namespace ombrel {
namespace {

constexpr std::size_t k_read_size = 131072;
constexpr std::size_t k_prefix_length = 12;

enum class PartMode { append, restart };

// The length of the file at `path` (links followed), or nothing when there is
// none or it cannot be looked at.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  const Result<FileStatus> status = path_status(path);
  if (!status) {
    return std::nullopt;
  }
  return status->size;
}

// "{file_name}.{first 12 digest characters}.part" beside the target. Trailing
// separators and "." pieces name nothing; ".." or the root is no file name.
Result<std::filesystem::path> part_path_for(const PatchJob& job) {
  const std::string name = final_name(job.target).native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return fail("target path has no utf-8 file name");
  }
  if (job.sha256.size() < k_prefix_length) {
    return fail("sha256 is unexpectedly short");
  }
  return parent_directory(job.target) /
         (name + "." + job.sha256.substr(0, k_prefix_length) + ".part");
}

// A part file is only ever one the patcher made itself: a link in its place,
// which anyone who can write to the install may plant, would have the
// download written into (or installed from) whatever it leads to. Such a link
// is removed, so the download starts afresh.
Status remove_linked_part(const std::filesystem::path& part) {
  const Result<FileStatus> status = link_status(part);
  if (status && status->type == FileType::symlink) {
    OMBREL_TRY_CONTEXT(remove_file(part), "remove " + display_path(part));
  }
  return {};
}

// Never through a link, even one planted after the part was looked at.
Result<UniqueFd> open_part(const std::filesystem::path& part, PartMode mode) {
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | (mode == PartMode::append ? O_APPEND : O_TRUNC);
  return OMBREL_TRY_CONTEXT(open_fd(part, flags), "open " + display_path(part));
}

// Streams the body into the part file, one progress event per read. A body
// longer than the file is cut off one read past the expected size, so a
// hostile server cannot fill the disk; the length check then refuses it.
Status receive_body(http::Response& response, const UniqueFd& fd, const PatchJob& job,
                    const std::filesystem::path& part, const std::string& address,
                    std::uint64_t& on_disk, std::uint64_t& received, Progress& progress) {
  auto buffer = std::make_unique<std::array<std::byte, k_read_size>>();
  while (on_disk <= job.size) {
    const std::size_t count = OMBREL_TRY_CONTEXT(response.read(*buffer), "download " + address);
    if (count == 0) {
      break;
    }
    OMBREL_TRY_CONTEXT(write_all(fd, std::span(buffer->data(), count)),
                       "write " + display_path(part));
    received += count;
    on_disk += count;
    progress.total_downloaded += count;
    OMBREL_TRY(progress.emit_download_progress(job.path, on_disk, job.size));
  }
  return {};
}

} // namespace

Result<DownloadedPart> download_blob_to_path(std::string_view server, const PatchJob& job,
                                             Progress& progress, KnownDirectories& directories) {
  std::filesystem::path part = OMBREL_TRY(part_path_for(job));
  OMBREL_TRY(directories.ensure_parent(part));
  OMBREL_TRY(remove_linked_part(part));

  std::optional<std::uint64_t> existing = file_length(part);
  if (existing && *existing == job.size) {
    progress.total_downloaded += job.size;
    OMBREL_TRY(progress.message("resume   already have " + std::to_string(*existing) + " bytes"));
    OMBREL_TRY(progress.emit_download_progress(job.path, *existing, job.size));
    return DownloadedPart{.path = std::move(part), .length = *existing};
  }
  if (existing && *existing > job.size) {
    OMBREL_TRY_CONTEXT(remove_file(part), "remove " + display_path(part));
    existing.reset();
  }
  const std::uint64_t resume_from = existing.value_or(0);

  const std::string address = std::string(server) + "/blobs/" + job.sha256;
  const std::string shown_address = http::redact_address(address);
  http::GetOptions options;
  if (resume_from > 0) {
    options.range = "bytes=" + std::to_string(resume_from) + "-";
  }
  http::Response response =
      OMBREL_TRY_CONTEXT(http::get(address, options), "download " + shown_address);

  const std::uint16_t status = response.status();
  PartMode mode = PartMode::restart;
  if (resume_from > 0 && status == 206) {
    mode = PartMode::append;
  } else if (resume_from > 0 && status == 200) {
    OMBREL_TRY(progress.message("resume   server ignored Range; restarting download"));
  } else if (!(resume_from == 0 && (status == 200 || status == 206))) {
    return fail(shown_address + " returned HTTP " + std::to_string(status));
  }

  const UniqueFd fd = OMBREL_TRY(open_part(part, mode));
  std::uint64_t received = 0;
  std::uint64_t on_disk = 0;
  if (mode == PartMode::append) {
    on_disk = resume_from;
    progress.total_downloaded += resume_from;
    OMBREL_TRY(progress.emit_download_progress(job.path, resume_from, job.size));
  }
  OMBREL_TRY(receive_body(response, fd, job, part, shown_address, on_disk, received, progress));
  OMBREL_TRY_CONTEXT(data_sync(fd), "sync " + display_path(part));

  const std::uint64_t length =
      OMBREL_TRY_CONTEXT(path_status(part), "stat " + display_path(part)).size;
  OMBREL_TRY(progress.message("downloaded " + std::to_string(length) + " bytes (" +
                              std::to_string(received) + " this run)"));
  return DownloadedPart{.path = std::move(part), .length = length};
}

// The part's length was read by the download just now, so it is not read
// again here.
Status patch_file(std::string_view server, const PatchJob& job, Progress& progress,
                  KnownDirectories& directories) {
  const DownloadedPart part = OMBREL_TRY(download_blob_to_path(server, job, progress, directories));
  if (part.length != job.size) {
    return fail("downloaded " + std::to_string(part.length) + " bytes for " + job.path +
                ", expected " + std::to_string(job.size));
  }
  const std::string digest = OMBREL_TRY(sha256_file(part.path));
  if (digest != job.sha256) {
    static_cast<void>(remove_file(part.path));
    return fail("downloaded blob " + job.sha256 + " but hash was " + digest);
  }
  return replace_with_part_file(part.path, job.target, directories);
}

} // namespace ombrel
