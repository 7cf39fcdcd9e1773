#include <ombrel/delta_client/assemble.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/delta_client/chunk_verifier.hpp>

#include "background_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace ombrel::delta_client {
namespace {

constexpr std::string_view k_part_suffix = ".part";
constexpr std::string_view k_temporary_suffix = ".delta.part";
// A fetched chunk that misses its hash is kept: the index may be what lies,
// and the whole file's digest decides. One more is taken for a server whose
// answers are not the blob's bytes, and its ranges are asked for no more;
// what that wastes is bounded by the chunks fetched up to then.
constexpr std::size_t k_tolerated_mismatches = 1;

Status write_at(const UniqueFd& fd, std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written =
        ::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(last_os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

Result<std::size_t> read_at(const UniqueFd& fd, std::uint64_t offset, std::span<std::byte> out) {
  for (;;) {
    const ssize_t count = ::pread(fd.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return fail(last_os_error());
    }
  }
}

// The temporary, open for this attempt; removed again unless kept().
class Temporary {
public:
  static Result<Temporary> create(const AssemblySlot& slot) {
    const std::string context = "create " + display_path(slot.shown);
    OMBREL_TRY_CONTEXT(slot.dir->remove_file_if_present(slot.temporary_name), context);
    // Made as the patcher makes a part file (0666 less the umask), since it
    // becomes one and the installed file takes its mode.
    UniqueFd fd = OMBREL_TRY_CONTEXT(
        slot.dir->open_file(slot.temporary_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW), context);
    return Temporary(slot, std::move(fd));
  }
  Temporary(Temporary&& other) noexcept
      : m_slot(other.m_slot), m_fd(std::move(other.m_fd)),
        m_kept(std::exchange(other.m_kept, true)) {}
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary() {
    if (!m_kept) {
      static_cast<void>(m_slot.dir->remove_file(m_slot.temporary_name));
    }
  }

  [[nodiscard]] const UniqueFd& fd() const { return m_fd; }
  [[nodiscard]] Status write(std::uint64_t offset, std::span<const std::byte> bytes) const {
    OMBREL_TRY_CONTEXT(write_at(m_fd, offset, bytes), "write " + display_path(m_slot.shown));
    return {};
  }
  // Bytes written before, read back; errors name the temporary.
  [[nodiscard]] Result<std::size_t> read(std::uint64_t offset, std::span<std::byte> out) const {
    return OMBREL_TRY_CONTEXT(read_at(m_fd, offset, out), "read " + display_path(m_slot.shown));
  }
  [[nodiscard]] Result<std::string> digest() const {
    UniqueFd reader = OMBREL_TRY_CONTEXT(
        m_slot.dir->open_file(m_slot.temporary_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK),
        "open " + display_path(m_slot.shown));
    return sha256_file(reader, m_slot.shown);
  }
  // The plan covers the file, so this only matters for one that ends in
  // nothing: never a byte more or less than the entry's.
  [[nodiscard]] Status set_size(std::uint64_t size) const {
    if (::ftruncate(m_fd.get(), static_cast<off_t>(size)) != 0) {
      return fail(last_os_error().context("size " + display_path(m_slot.shown)));
    }
    return {};
  }
  void keep() { m_kept = true; }

private:
  Temporary(const AssemblySlot& slot, UniqueFd fd) : m_slot(slot), m_fd(std::move(fd)) {}

  const AssemblySlot& m_slot;
  UniqueFd m_fd;
  bool m_kept = false;
};

// Puts the file together front to back: local stretches copied from the
// installed file, fetched ones (already in the temporary) read back, every
// byte handed to the digest in the file's order. One pass over the file,
// with the hashing beside it rather than after it.
Result<std::string> copy_and_digest(const delta::DeltaPlan& plan, const UniqueFd& local,
                                    const Temporary& temporary) {
  BackgroundDigest digest;
  for (const delta::PlanStep& step : plan.steps) {
    for (std::uint64_t done = 0; done < step.length;) {
      const std::span<std::byte> buffer = digest.next_buffer();
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(step.length - done, buffer.size()));
      const std::uint64_t target = step.target_offset + done;
      std::size_t count = 0;
      if (step.source == delta::Source::local) {
        count = OMBREL_TRY_CONTEXT(read_at(local, step.source_offset + done, buffer.first(wanted)),
                                   "read the installed file");
        OMBREL_TRY(temporary.write(target, buffer.first(count)));
      } else {
        count = OMBREL_TRY(temporary.read(target, buffer.first(wanted)));
      }
      if (count == 0) {
        return fail("the installed file changed while it was read");
      }
      digest.submit(count);
      done += count;
    }
  }
  return digest.finish();
}

std::vector<http::ByteRange> ranges_of(const delta::DeltaPlan& plan, delta::Source source) {
  std::vector<http::ByteRange> ranges;
  for (const delta::PlanStep& step : plan.steps) {
    if (step.source != source) {
      continue;
    }
    if (!ranges.empty() && ranges.back().first + ranges.back().length == step.target_offset) {
      ranges.back().length += step.length;
    } else {
      ranges.push_back({step.target_offset, step.length});
    }
  }
  return ranges;
}

} // namespace

std::string delta_temporary_name(std::string_view part_name) {
  std::string_view stem = part_name;
  if (stem.ends_with(k_part_suffix)) {
    stem.remove_suffix(k_part_suffix.size());
  }
  return std::string(stem) + std::string(k_temporary_suffix);
}

Result<Assembled> assemble(const AssemblySlot& slot, const UniqueFd& local,
                           const ManifestFile& entry, const delta::ChunkIndex& index,
                           const delta::DeltaPlan& plan, RangeFetcher& fetcher) {
  Temporary temporary = OMBREL_TRY(Temporary::create(slot));
  Assembled assembled;
  const std::uint64_t fetched_before = fetcher.received();
  ChunkVerifier verifier(index.chunks, k_tolerated_mismatches);
  bool server_lies = false;
  const RangeFetcher::Sink checked = [&](std::uint64_t offset,
                                         std::span<const std::byte> bytes) -> Status {
    OMBREL_TRY(temporary.write(offset, bytes));
    Status taken = verifier.take(offset, bytes);
    server_lies = !taken;
    return taken;
  };
  if (Status fetched = fetcher.fetch(ranges_of(plan, delta::Source::remote), checked); !fetched) {
    if (server_lies) {
      fetcher.distrust_server();
    }
    return fail(std::move(fetched).error());
  }
  OMBREL_TRY(verifier.finish());
  OMBREL_TRY(temporary.set_size(entry.size));
  assembled.reused = plan.local_bytes;

  if (OMBREL_TRY(copy_and_digest(plan, local, temporary)) != entry.sha256) {
    // The index called local bytes the blob's that are not; they are all
    // fetched now, which no earlier request did, and the fetched bytes kept.
    // Nothing here can check them against the index, which lied once:
    // the whole file's digest decides.
    OMBREL_TRY(fetcher.fetch(ranges_of(plan, delta::Source::local),
                             [&](std::uint64_t offset, std::span<const std::byte> bytes) {
                               return temporary.write(offset, bytes);
                             }));
    assembled.reused = 0;
    const std::string digest = OMBREL_TRY(temporary.digest());
    if (digest != entry.sha256) {
      return fail("the file built from the blob's ranges has SHA-256 " + digest + ", not " +
                  entry.sha256);
    }
  }
  assembled.fetched = fetcher.received() - fetched_before;
  OMBREL_TRY_CONTEXT(data_sync(temporary.fd()), "sync " + display_path(slot.shown));
  // A part file that appeared meanwhile is the patcher's to resume, never
  // replaced.
  if (slot.dir->entry_metadata(slot.part_name)) {
    return fail("a part file appeared beside " + display_path(slot.shown));
  }
  OMBREL_TRY_CONTEXT(slot.dir->rename_entry(slot.temporary_name, slot.part_name),
                     "rename " + display_path(slot.shown));
  temporary.keep();
  return assembled;
}

} // namespace ombrel::delta_client
