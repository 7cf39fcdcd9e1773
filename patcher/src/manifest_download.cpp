#include <ombrel/core/address.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/patcher/manifest_download.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace ombrel {
namespace {

// Reads in steps of this size straight into the growing document.
constexpr std::size_t k_read_step = 64 * 1024;
// A manifest of 100,000 files is about 14 MB. A body far beyond that, such as
// a small gzip answer that expands without end, would otherwise take all the
// memory there is.
constexpr std::size_t k_max_document = std::size_t{256} * 1024 * 1024;

// The whole body, or the context-less error of a failed read; nothing when
// the body goes on past k_max_document.
Result<std::optional<std::vector<std::byte>>> read_to_end(Fetcher::Body& body) {
  std::vector<std::byte> bytes;
  for (;;) {
    const std::size_t old_size = bytes.size();
    if (old_size == k_max_document) {
      // One more byte tells a body that fills the bound from a longer one,
      // without growing the document past it.
      std::byte probe{};
      if (OMBREL_TRY(body.read(std::span(&probe, 1))) == 0) {
        return bytes;
      }
      return std::nullopt;
    }
    bytes.resize(old_size + std::min(k_read_step, k_max_document - old_size));
    const std::size_t count = OMBREL_TRY(body.read(std::span(bytes).subspan(old_size)));
    bytes.resize(old_size + count);
    if (count == 0) {
      return bytes;
    }
  }
}

} // namespace

Result<std::vector<std::byte>> download_manifest_document(Fetcher& fetcher, std::string_view server,
                                                          std::string_view channel) {
  const std::string address =
      std::string(server) + "/" + server_layout::channel_manifest_path(channel);
  const std::string shown_address = redact_address(address);
  const std::unique_ptr<Fetcher::Body> body =
      OMBREL_TRY_CONTEXT(fetcher.get(address, std::nullopt), "download " + shown_address);
  if (body->status() != 200) {
    return fail(shown_address + " returned HTTP " + std::to_string(body->status()));
  }
  std::optional<std::vector<std::byte>> document = OMBREL_TRY(read_to_end(*body));
  if (!document) {
    return fail(Error("manifest body is larger than 256 MiB").context("download " + shown_address));
  }
  return std::move(*document);
}

Result<ManifestEnvelope> download_manifest(Fetcher& fetcher, std::string_view server,
                                           std::string_view channel) {
  return manifest_envelope_from_document(
      OMBREL_TRY(download_manifest_document(fetcher, server, channel)));
}

} // namespace ombrel
