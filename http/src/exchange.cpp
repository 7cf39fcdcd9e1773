/*
 * Sends one request at a time over a reused libcurl easy handle and collects the whole answer in
 * memory. Session::send() makes sure libcurl's global state is set up. Handle::send() then resets
 * the handle's options, builds the header list, sets the options in configure() and runs the
 * transfer to its end. on_send() streams a PUT body from the request, and on_body() gathers the
 * answer up to a byte limit. Status, ETag and Last-Modified are read only after a transfer that
 * succeeded.
 */
#include "curl_handles.hpp"

#include <ombrel/http/exchange.hpp>

#include <array>
#include <new>
#include <string_view>

namespace ombrel::http {
namespace {

constexpr long k_connect_timeout_seconds = 30;

// The static is set on the first call only, so a failed global setup is reported again on every
// later call rather than tried again.
Status ensure_curl_initialized() {
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) {
    return fail(std::string("cannot initialize libcurl: ") + curl_easy_strerror(initialized));
  }
  return {};
}

// On success the returned head also carries the old nodes, so the old owner is released, not
// freed; on failure the old list stays owned by list.
void append_header(CurlSlist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    throw std::bad_alloc();
  }
  static_cast<void>(list.release());
  list.reset(head);
}

// Gives the first instance of the named header among the last request's headers, or nothing when
// it is absent.
std::optional<std::string> header_value(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return std::nullopt;
  }
  return std::string(header->value);
}

} // namespace

class Session::Handle {
public:
  // Throws std::bad_alloc when libcurl cannot create the handle.
  Handle(std::size_t body_limit, Patience patience)
      : m_easy(curl_easy_init()), m_body_limit(body_limit), m_patience(patience) {
    if (!m_easy) {
      throw std::bad_alloc();
    }
  }

  Result<Answer> send(const Request& request) {
    // Forgets the last request's options but keeps its open connections.
    curl_easy_reset(m_easy.get());
    // m_request points at the caller's request only while the transfer runs, for on_send(); the
    // per-answer state is cleared so nothing of the last request carries into this one.
    m_request = &request;
    m_answer = Answer{};
    m_body_failure.reset();
    m_body_overflow = false;
    m_sent = 0;
    CurlSlist headers = header_list(request);
    OMBREL_TRY(configure(request, headers));
    const CURLcode code = curl_easy_perform(m_easy.get());
    m_request = nullptr;
    // A callback that aborts makes libcurl fail with a code of its own, so the cause the callback
    // recorded is reported first. The order is a failed body read, then an answer over the limit,
    // then a timeout, then any other failure, using the error buffer's text when libcurl wrote
    // some.
    if (m_body_failure) {
      return fail(std::move(*m_body_failure));
    }
    if (m_body_overflow) {
      return fail(request.shown_address + ": answer longer than " + std::to_string(m_body_limit) +
                  " bytes");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return fail(request.shown_address + ": " + too_slow(request));
    }
    if (code != CURLE_OK) {
      const std::string_view detail =
          m_error_buffer[0] != '\0' ? m_error_buffer.data() : curl_easy_strerror(code);
      return fail(request.shown_address + ": " + std::string(detail));
    }
    long status = 0;
    curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
    m_answer.status = static_cast<std::uint16_t>(status);
    m_answer.etag = header_value(m_easy.get(), "etag");
    m_answer.last_modified = header_value(m_easy.get(), "last-modified");
    return std::move(m_answer);
  }

private:
  // The signing headers come first, then the request's own headers in their order, each as "name:
  // value".
  static CurlSlist header_list(const Request& request) {
    CurlSlist list;
    if (request.signing) {
      // libcurl signs this value as the body's hash; without it a streamed
      // body would be signed as empty.
      append_header(list, "x-amz-content-sha256: " + request.content_sha256);
      if (request.signing->session_token) {
        append_header(list, "x-amz-security-token: " + *request.signing->session_token);
      }
    }
    for (const auto& [name, value] : request.headers) {
      append_header(list, name + ": " + value);
    }
    return list;
  }

  Status configure(const Request& request, const CurlSlist& headers) {
    CURL* easy = m_easy.get();
    // Emptied so that text left from the last request is never shown for this one.
    m_error_buffer[0] = '\0';
    // Every option is set and its code kept; after all are tried, the first code that is not
    // CURLE_OK fails the request.
    std::vector<CURLcode> codes = {
        curl_easy_setopt(easy, CURLOPT_URL, request.address.c_str()),
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}),
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L),
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, k_connect_timeout_seconds),
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long{m_patience.low_speed_bytes}),
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long{m_patience.stall_seconds}),
        curl_easy_setopt(easy, CURLOPT_TIMEOUT,
                         request.deadline == Deadline::bounded ? long{m_patience.bounded_seconds}
                                                               : 0L),
        // An empty proxy keeps libcurl from reading proxy variables.
        curl_easy_setopt(easy, CURLOPT_PROXY, ""),
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()),
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}),
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L),
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error_buffer.data()),
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Handle::on_body),
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this),
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L),
    };
    if (request.signing) {
      // For region eu-west-1 this gives "aws:amz:eu-west-1:s3"; the key pair goes in as user and
      // password.
      m_sigv4 = "aws:amz:" + request.signing->region + ":s3";
      codes.push_back(curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, m_sigv4.c_str()));
      codes.push_back(
          curl_easy_setopt(easy, CURLOPT_USERNAME, request.signing->access_key.c_str()));
      codes.push_back(
          curl_easy_setopt(easy, CURLOPT_PASSWORD, request.signing->secret_key.c_str()));
    }
    switch (request.method) {
    case Method::get:
      break;
    case Method::head:
      codes.push_back(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
      break;
    case Method::remove:
      codes.push_back(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"));
      break;
    case Method::put: {
      // Sent the way libcurl sends a POST body, under the method PUT: an
      // upload would ask "Expect: 100-continue" for every body, and the
      // interim answer costs a delayed acknowledgement (some 40 ms) per small
      // object; an empty "Expect:" header cannot turn it off, as libcurl would
      // sign the header it then leaves out.
      const std::uint64_t length = request.body ? request.body->length : 0;
      codes.push_back(curl_easy_setopt(easy, CURLOPT_POST, 1L));
      codes.push_back(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT"));
      codes.push_back(
          curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length)));
      codes.push_back(curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Handle::on_send));
      codes.push_back(curl_easy_setopt(easy, CURLOPT_READDATA, this));
      break;
    }
    }
    for (const CURLcode code : codes) {
      if (code != CURLE_OK) {
        return fail(request.shown_address + ": " + curl_easy_strerror(code));
      }
    }
    return {};
  }

  // With 100 bytes, 60 seconds and a bounded deadline of 300 seconds this gives "gave up: less
  // than 100 bytes a second for 60 seconds, or no whole answer within 300 seconds".
  std::string too_slow(const Request& request) const {
    std::string text = "gave up: less than " + std::to_string(m_patience.low_speed_bytes) +
                       " bytes a second for " + std::to_string(m_patience.stall_seconds) +
                       " seconds";
    if (request.deadline == Deadline::bounded) {
      text +=
          ", or no whole answer within " + std::to_string(m_patience.bounded_seconds) + " seconds";
    }
    return text;
  }

  // Fails the transfer before a chunk would take the body past m_body_limit. With a limit of 1000
  // and 900 bytes held, a 200-byte chunk sets m_body_overflow and none of it is kept.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& handle = *static_cast<Handle*>(self);
    const std::size_t bytes = size * count;
    if (handle.m_answer.body.size() + bytes > handle.m_body_limit) {
      handle.m_body_overflow = true;
      return CURL_WRITEFUNC_ERROR;
    }
    handle.m_answer.body.append(data, bytes);
    return bytes;
  }

  // Returning 0 tells libcurl the body is complete once m_sent reaches the declared length. A read
  // that fails or ends early aborts the upload and leaves its reason in m_body_failure for send().
  static std::size_t on_send(char* data, std::size_t size, std::size_t count, void* self) {
    auto& handle = *static_cast<Handle*>(self);
    const Request& request = *handle.m_request;
    if (!request.body || handle.m_sent >= request.body->length) {
      return 0;
    }
    auto read = request.body->read(std::span(reinterpret_cast<std::byte*>(data), size * count));
    if (!read) {
      handle.m_body_failure = std::move(read).error();
      return CURL_READFUNC_ABORT;
    }
    if (*read == 0) {
      handle.m_body_failure =
          Error(request.shown_address + ": body ended after " + std::to_string(handle.m_sent) +
                " of " + std::to_string(request.body->length) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    handle.m_sent += *read;
    return *read;
  }

  CurlEasy m_easy;
  std::size_t m_body_limit;
  Patience m_patience;
  // libcurl writes detail about a failure here; configure() empties it before each request.
  std::array<char, CURL_ERROR_SIZE> m_error_buffer{};
  std::string m_sigv4;
  const Request* m_request = nullptr;
  Answer m_answer;
  std::optional<Error> m_body_failure;
  bool m_body_overflow = false;
  std::uint64_t m_sent = 0;
};

Session::Session(std::size_t body_limit, Patience patience)
    : m_handle(std::make_unique<Handle>(body_limit, patience)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Answer> Session::send(const Request& request) {
  OMBREL_TRY(ensure_curl_initialized());
  return m_handle->send(request);
}

} // namespace ombrel::http
