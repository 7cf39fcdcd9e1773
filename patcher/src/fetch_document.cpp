/*
 * Fetches a channel's manifest from server + "/channels/" + channel + ".json" with one GET,
 * refuses any status but 200, and reads the whole body into memory. Error messages show the
 * address only after redact_address.
 */
#include <ombrel/patcher/fetch.hpp>
#include <ombrel/patcher/http.hpp>

#include <string>

namespace ombrel {
namespace {

// Reads in steps of this size straight into the growing document.
constexpr std::size_t k_read_step = 64 * 1024;

Result<std::vector<std::byte>> read_to_end(http::Response& response) {
  std::vector<std::byte> bytes;
  for (;;) {
    const std::size_t old_size = bytes.size();
    // The vector is grown by a full step so the response writes straight into it, then cut back to
    // what arrived; a zero-byte read ends the body and leaves the vector exactly the body's
    // length.
    bytes.resize(old_size + k_read_step);
    const std::size_t count = OMBREL_TRY(response.read(std::span(bytes).subspan(old_size)));
    bytes.resize(old_size + count);
    if (count == 0) {
      return bytes;
    }
  }
}

} // namespace

Result<std::vector<std::byte>> download_manifest_document(std::string_view server,
                                                          std::string_view channel) {
  const std::string address = std::string(server) + "/channels/" + std::string(channel) + ".json";
  auto response = http::get(address);
  if (!response) {
    return fail(std::move(response).error().context("download " + http::redact_address(address)));
  }
  if (response->status() != 200) {
    return fail(http::redact_address(address) + " returned HTTP " +
                std::to_string(response->status()));
  }
  return read_to_end(*response);
}

} // namespace ombrel
