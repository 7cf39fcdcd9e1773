#include "part_file.hpp"

#include <ombrel/core/address.hpp>
#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/events/event.hpp>
#include <ombrel/patcher/download.hpp>
#include <ombrel/patcher/part_name.hpp>
#include <ombrel/patcher/replace.hpp>

#include <fcntl.h>

#include <memory>
#include <optional>

namespace ombrel {
namespace {

// The protocol promises readers no larger step between two progress events.
constexpr std::size_t k_read_size = events::k_largest_read;

// The length of the part file an earlier run left, or nothing when there is
// none. A part file is only ever a regular file the patcher made itself;
// anything else in its place is removed, so the download starts afresh. A
// link, which anyone who can write to the install may plant, would have the
// download written into (or installed from) whatever it leads to; a FIFO
// would hold the run forever once opened. A file with a second name is
// another file's contents as well: resuming would append to it, restarting
// would empty it. A directory there cannot be removed as a file and fails
// the job. A regular file is described alike with or without following
// links, so one look serves both questions.
Result<std::optional<std::uint64_t>> existing_part_length(const FileSlot& slot) {
  const Result<FileMetadata> status = slot.dir->entry_metadata(slot.part_name);
  if (!status) {
    return std::nullopt;
  }
  if (status->type != FileType::regular || status->links > 1) {
    OMBREL_TRY_CONTEXT(slot.dir->remove_file(slot.part_name), "remove " + display_path(slot.part));
    return std::nullopt;
  }
  return status->size;
}

// The job's target and part file beside it, in the directory that holds
// them, made where missing.
Result<FileSlot> slot_for(const PatchJob& job, InstallTree& tree) {
  std::string part_name = OMBREL_TRY(part_file_name(job.target, job.sha256));
  std::optional<InstallTree::Place> place =
      OMBREL_TRY(tree.place_of(job.path, InstallTree::Missing::create));
  std::filesystem::path part = parent_directory(job.target) / part_name;
  return FileSlot{.dir = place->dir,
                  .name = std::move(place->name_as_written),
                  .part_name = std::move(part_name),
                  .target = job.target,
                  .part = std::move(part)};
}

// Whether the answer continues the part file or replaces it; a status that
// does neither fails.
Result<PartFile::Mode> mode_for(std::uint16_t status, std::uint64_t resume_from,
                                const std::string& address, Progress& progress) {
  if (resume_from > 0 && status == 206) {
    return PartFile::Mode::append;
  }
  if (resume_from > 0 && status == 200) {
    progress.range_ignored();
    return PartFile::Mode::restart;
  }
  if (resume_from == 0 && (status == 200 || status == 206)) {
    return PartFile::Mode::restart;
  }
  return fail(address + " returned HTTP " + std::to_string(status));
}

// Streams the body into the part file, one progress event per read. A body
// longer than the file is cut off one read past the expected size, so a
// hostile server cannot fill the disk; the length check then refuses it.
Status receive_body(Fetcher::Body& body, PartFile& part, const PatchJob& job,
                    const std::string& address, Progress& progress) {
  // Only bytes a read returned are ever looked at, so the buffer is not
  // cleared first: for a release of small files, zeroing 128 KiB per file
  // would write more memory than the downloads themselves.
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_read_size);
  while (part.on_disk() <= job.size) {
    const std::size_t count =
        OMBREL_TRY_CONTEXT(body.read(std::span(buffer.get(), k_read_size)), "download " + address);
    if (count == 0) {
      break;
    }
    OMBREL_TRY(part.append(std::span(buffer.get(), count)));
    progress.received(job.path, count, part.on_disk(), job.size);
  }
  return {};
}

} // namespace

Result<std::uint64_t> download_blob_to_path(Fetcher& fetcher, std::string_view server,
                                            const PatchJob& job, const FileSlot& slot,
                                            Progress& progress) {
  std::optional<std::uint64_t> existing = OMBREL_TRY(existing_part_length(slot));
  if (existing && *existing == job.size) {
    progress.part_complete(job.path, job.size);
    return *existing;
  }
  if (existing && *existing > job.size) {
    OMBREL_TRY_CONTEXT(slot.dir->remove_file(slot.part_name), "remove " + display_path(slot.part));
    existing.reset();
  }
  const std::uint64_t resume_from = existing.value_or(0);

  const std::string address = std::string(server) + "/" + server_layout::blob_path(job.sha256);
  const std::string shown_address = redact_address(address);
  std::optional<std::string> range;
  if (resume_from > 0) {
    range = "bytes=" + std::to_string(resume_from) + "-";
  }
  const std::unique_ptr<Fetcher::Body> body =
      OMBREL_TRY_CONTEXT(fetcher.get(address, range), "download " + shown_address);

  const PartFile::Mode answered =
      OMBREL_TRY(mode_for(body->status(), resume_from, shown_address, progress));
  const PartFile::Mode mode = existing ? answered : PartFile::Mode::create;
  PartFile part =
      OMBREL_TRY(PartFile::open(*slot.dir, slot.part_name, slot.part, mode, resume_from));
  if (mode == PartFile::Mode::append) {
    progress.resuming(job.path, resume_from, job.size);
  }
  OMBREL_TRY(receive_body(*body, part, job, shown_address, progress));
  OMBREL_TRY(part.sync());

  const std::uint64_t length = OMBREL_TRY(part.length());
  progress.transfer_done(length, part.received());
  return length;
}

// The part's length was read by the download just now, so it is not read
// again here. The file hashed is held open until it is in place: whatever is
// done to the installed file next goes to the very file that was checked,
// and the replacement makes sure that file is what took the target's place.
// A link put at the part path since the download is refused, not followed,
// and a FIFO there fails the read instead of holding the run.
Result<InstalledFile> patch_file(Fetcher& fetcher, std::string_view server, const PatchJob& job,
                                 Progress& progress, InstallTree& tree) {
  const FileSlot slot = OMBREL_TRY(slot_for(job, tree));
  const std::uint64_t length =
      OMBREL_TRY(download_blob_to_path(fetcher, server, job, slot, progress));
  if (length != job.size) {
    return fail("downloaded " + std::to_string(length) + " bytes for " + job.path + ", expected " +
                std::to_string(job.size));
  }
  UniqueFd checked =
      OMBREL_TRY_CONTEXT(slot.dir->open_file(slot.part_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK),
                         "open " + display_path(slot.part));
  const std::string digest = OMBREL_TRY(sha256_file(checked, slot.part));
  if (digest != job.sha256) {
    static_cast<void>(slot.dir->remove_file(slot.part_name));
    return fail("downloaded blob " + job.sha256 + " but hash was " + digest);
  }
  const FileMetadata status =
      OMBREL_TRY_CONTEXT(fd_metadata(checked), "stat " + display_path(slot.part));
  OMBREL_TRY(replace_with_part_file(slot, status));
  return InstalledFile{.file = std::move(checked), .metadata = status};
}

} // namespace ombrel
