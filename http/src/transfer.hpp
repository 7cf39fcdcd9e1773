#pragma once

#include "curl_handles.hpp"
#include "gzip_body.hpp"
#include "trusted_roots.hpp"

#include <ombrel/core/error.hpp>
#include <ombrel/http/client.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrel::http {

// The handles of the last finished transfer, kept for the next one: making a
// multi handle costs a socket pair and a dozen system calls. The multi handle
// holds the connections that the tools' profile keeps alive; in the strict
// profile, every request still opens a connection of its own and shares no
// cached name or TLS session with another. The emptied stage is kept too, so
// that a body is not copied again each time the stage grows.
class Client::Pool {
public:
  struct Handles {
    CurlMulti multi;
    CurlEasy easy;
    std::vector<std::byte> stage;
  };

  // The kept handles, or new ones when none are kept.
  [[nodiscard]] Handles take();
  // Keeps `handles` unless others are kept already.
  void give_back(Handles handles);

private:
  std::optional<Handles> m_spare;
};

// One GET request on a connection of its own, driven through libcurl's multi
// interface so that the caller pulls the body: the transfer runs only while a
// read takes bytes, and pauses whenever the stage holds a full buffer. A read
// hands over what has arrived rather than waiting to fill its buffer, so a
// slow link gives small reads and an interruption loses only the bytes still
// on their way.
class Response::Transfer {
public:
  // Sends the request to `address` (already parsed, credentials included) and
  // waits for the complete header block of the final answer. Messages name
  // the address as `shown`, its password hidden.
  [[nodiscard]] static Result<std::unique_ptr<Transfer>> start(const std::string& address,
                                                               std::string shown,
                                                               const GetOptions& options,
                                                               Profile profile, Client::Pool& pool);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  [[nodiscard]] std::uint16_t status() const { return m_status; }
  [[nodiscard]] const std::string& address() const { return m_shown_address; }
  // The "location" header of the answer, when it has a non-empty one.
  [[nodiscard]] std::optional<std::string> location() const;
  // See Response::header.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

  // Waits for at least one byte unless the body has ended; see Response::read.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out);

private:
  Transfer(std::string shown, Client::Pool& pool);

  [[nodiscard]] Status configure(const std::string& address, const GetOptions& options,
                                 Profile profile);
  // The strict profile's settings: a connection of its own, no cached name
  // or TLS session, no roots but those trust_roots() sets.
  [[nodiscard]] Status isolate();
  [[nodiscard]] Status trust_roots(const GetOptions& options, Profile profile);
  // Runs libcurl until `done()` holds or the transfer has ended.
  template <class Done>
  void drive(Done done);
  void resume();
  void finish(CURLcode result);
  // Takes into the stage whatever libcurl has received, without waiting.
  void collect();
  void choose_decoding();
  // Decodes staged bytes into `out`; 0 when they make no output yet.
  [[nodiscard]] Result<std::size_t> decode_staged(std::span<std::byte> out);
  [[nodiscard]] Error transport_error(std::string_view what) const;
  [[nodiscard]] Error decoding_error(std::string_view what) const;
  [[nodiscard]] std::size_t staged() const { return m_stage.size() - m_stage_read; }
  std::size_t take_staged(std::span<std::byte> out);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::string m_shown_address;
  Client::Pool& m_pool;
  // Declared in the order that lets members free the list after the easy
  // handle and the easy handle before the multi handle it was part of.
  CurlSlist m_headers;
  CurlMulti m_multi;
  CurlEasy m_easy;
  std::array<char, CURL_ERROR_SIZE> m_error_buffer{};
  // Roots given with the request rather than the built-in ones.
  std::optional<TrustedRoots> m_own_roots;
  std::function<bool()> m_keep_going;

  // Body bytes that arrived but were not read yet: m_stage[m_stage_read..],
  // still gzip-encoded when the answer is.
  std::vector<std::byte> m_stage;
  std::size_t m_stage_read = 0;
  bool m_paused = false;

  std::optional<GzipDecoder> m_gzip;
  // Set when the last decode filled its buffer and zlib may hold more.
  bool m_gzip_output_pending = false;

  std::uint16_t m_status = 0;
  bool m_headers_done = false;
  bool m_finished = false;
  std::optional<Error> m_failure;
};

} // namespace ombrel::http
