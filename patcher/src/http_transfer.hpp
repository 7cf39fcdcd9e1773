#pragma once

#include "curl_handles.hpp"

#include <ombrel/core/error.hpp>
#include <ombrel/patcher/http.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrel::http {

// One GET request on a connection of its own, driven through libcurl's multi
// interface so that the caller pulls the body: the transfer runs only while a
// read waits for bytes, and pauses whenever the stage holds a full buffer.
class Response::Transfer {
public:
  // Sends the request to `address` (already parsed, credentials included) and
  // waits for the complete header block of the final answer.
  [[nodiscard]] static Result<std::unique_ptr<Transfer>> start(const std::string& address,
                                                               const GetOptions& options);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  [[nodiscard]] std::uint16_t status() const { return m_status; }
  [[nodiscard]] const std::string& address() const { return m_shown_address; }
  // The "location" header of the answer, when it has a non-empty one.
  [[nodiscard]] std::optional<std::string> location() const;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out);

private:
  explicit Transfer(const std::string& address);

  [[nodiscard]] Status configure(const std::string& address, const GetOptions& options);
  // Runs libcurl until `done()` holds or the transfer has ended.
  template <class Done> void drive(Done done);
  void resume();
  void finish(CURLcode result);
  [[nodiscard]] Error transport_error(std::string_view what) const;
  std::size_t take_staged(std::span<std::byte> out);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  std::string m_shown_address;
  // Declared in the order that lets members free the list after the easy
  // handle and the easy handle before the multi handle it was part of.
  CurlSlist m_headers;
  CurlMulti m_multi;
  CurlEasy m_easy;
  std::array<char, CURL_ERROR_SIZE> m_error_buffer{};

  // Body bytes that arrived but were not read yet: m_stage[m_stage_read..].
  std::vector<std::byte> m_stage;
  std::size_t m_stage_read = 0;
  bool m_paused = false;

  std::uint16_t m_status = 0;
  bool m_headers_done = false;
  bool m_finished = false;
  std::optional<Error> m_failure;
};

} // namespace ombrel::http
