#include "transfer.hpp"

#include "trusted_roots.hpp"

#include <algorithm>
#include <new>
#include <string_view>

namespace ombrel::http {
namespace {

// Unread body bytes held for the reader before the transfer pauses. libcurl
// receives into a buffer of this size too, and hands over at most one buffer
// per call, so the unread bytes never exceed twice this (and the stage, with
// the read bytes it drops only once they reach this size, three times). One
// receive then takes a small file whole, where libcurl's default of 16 KiB
// needs a wait and a call per piece.
constexpr std::size_t k_stage_limit = 128 * 1024;
constexpr long k_connect_timeout_seconds = 30;
// Only bounds one wait for socket activity; the transfer itself has no deadline.
constexpr int k_poll_timeout_ms = 1000;

void append_header(CurlSlist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    throw std::bad_alloc();
  }
  static_cast<void>(list.release());
  list.reset(head);
}

// The client's own product token, e.g. "libcurl/7.88.1".
const std::string& user_agent() {
  static const std::string agent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

} // namespace

Client::Pool::Handles Client::Pool::take() {
  if (m_spare) {
    Handles handles = std::move(*m_spare);
    m_spare.reset();
    return handles;
  }
  Handles handles{CurlMulti(curl_multi_init()), CurlEasy(curl_easy_init()), {}};
  if (!handles.multi || !handles.easy) {
    throw std::bad_alloc();
  }
  return handles;
}

void Client::Pool::give_back(Handles handles) {
  if (!m_spare) {
    handles.stage.clear();
    m_spare = std::move(handles);
  }
}

Response::Transfer::Transfer(std::string shown, Client::Pool& pool)
    : m_shown_address(std::move(shown)), m_pool(pool) {
  Client::Pool::Handles handles = m_pool.take();
  m_multi = std::move(handles.multi);
  m_easy = std::move(handles.easy);
  m_stage = std::move(handles.stage);
}

// The handle forgets this transfer's options before it is kept: they point
// into this object. A connection that finished its answer stays with the
// multi handle, for the tools' profile to use again.
Response::Transfer::~Transfer() {
  curl_multi_remove_handle(m_multi.get(), m_easy.get());
  curl_easy_reset(m_easy.get());
  m_pool.give_back({std::move(m_multi), std::move(m_easy), std::move(m_stage)});
}

Result<std::unique_ptr<Response::Transfer>>
Response::Transfer::start(const std::string& address, std::string shown, const GetOptions& options,
                          Profile profile, Client::Pool& pool) {
  std::unique_ptr<Transfer> transfer(new Transfer(std::move(shown), pool));
  OMBREL_TRY(transfer->configure(address, options, profile));
  transfer->drive([&transfer] { return transfer->m_headers_done; });
  if (!transfer->m_headers_done) {
    return fail(*transfer->m_failure);
  }
  transfer->choose_decoding();
  return transfer;
}

Status Response::Transfer::configure(const std::string& address, const GetOptions& options,
                                     Profile profile) {
  // Named in lower case on the wire. The body is decoded here rather than by
  // libcurl, which stops after the first gzip member and lets a missing
  // trailer pass.
  append_header(m_headers, "accept-encoding: gzip");
  if (options.range) {
    append_header(m_headers, "Range: " + *options.range);
  }

  CURL* easy = m_easy.get();
  const CURLcode codes[] = {
      curl_easy_setopt(easy, CURLOPT_URL, address.c_str()),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}),
      // Redirects are followed one request at a time by get(), which decides
      // what is sent again.
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(k_stage_limit)),
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, k_connect_timeout_seconds),
      // An empty proxy keeps libcurl from reading proxy variables.
      curl_easy_setopt(easy, CURLOPT_PROXY, ""),
      curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent().c_str()),
      curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L),
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers.get()),
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)),
      curl_easy_setopt(easy, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error_buffer.data()),
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header),
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, this),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body),
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, this),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) {
      return fail(transport_error(curl_easy_strerror(code)));
    }
  }
  if (options.stall_timeout) {
    const CURLcode limits[] = {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long{options.low_speed_bytes}),
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(options.stall_timeout->count())),
    };
    for (const CURLcode code : limits) {
      if (code != CURLE_OK) {
        return fail(transport_error(curl_easy_strerror(code)));
      }
    }
  }
  if (options.keep_going) {
    m_keep_going = options.keep_going;
    const CURLcode progress[] = {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress),
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this),
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L),
    };
    for (const CURLcode code : progress) {
      if (code != CURLE_OK) {
        return fail(transport_error(curl_easy_strerror(code)));
      }
    }
  }
  if (profile == Profile::strict) {
    OMBREL_TRY(isolate());
  }
  // The address is in the client's spelling, so its scheme is lower case.
  if (address.starts_with("https://")) {
    OMBREL_TRY(trust_roots(options, profile));
  }
  const CURLMcode added = curl_multi_add_handle(m_multi.get(), easy);
  if (added != CURLM_OK) {
    return fail(transport_error(curl_multi_strerror(added)));
  }
  return {};
}

int Response::Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Anything but 0 aborts the transfer.
  return static_cast<Transfer*>(self)->m_keep_going() ? 0 : 1;
}

Status Response::Transfer::isolate() {
  CURL* easy = m_easy.get();
  const CURLcode codes[] = {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L),
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L),
      curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L),
      curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L),
      // Without a file or directory of roots, only the built-in ones that
      // trust_roots() sets are trusted.
      curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)),
      curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) {
      return fail(transport_error(curl_easy_strerror(code)));
    }
  }
  return {};
}

// The tools' profile keeps libcurl's own file of the system's roots unless
// the request brings roots of its own.
Status Response::Transfer::trust_roots(const GetOptions& options, Profile profile) {
  const TrustedRoots* roots = nullptr;
  if (options.trusted_roots_pem) {
    auto own = TrustedRoots::from_pem(*options.trusted_roots_pem);
    if (!own) {
      return fail(transport_error(own.error().message()));
    }
    roots = &m_own_roots.emplace(std::move(*own));
  } else if (profile == Profile::tools) {
    return {};
  } else {
    const auto builtin = TrustedRoots::builtin();
    if (!builtin) {
      return fail(transport_error(builtin.error().message()));
    }
    roots = *builtin;
  }
  if (const CURLcode code = roots->apply_to(m_easy.get()); code != CURLE_OK) {
    return fail(transport_error(curl_easy_strerror(code)));
  }
  return {};
}

std::optional<std::string> Response::Transfer::location() const {
  curl_header* header = nullptr;
  if (curl_easy_header(m_easy.get(), "location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return std::nullopt;
  }
  // libcurl keeps the blanks and the carriage return of an empty value; such
  // a location names nothing to go to, exactly like a missing one.
  std::string_view value(header->value);
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = value.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  value.remove_prefix(first);
  return std::string(value.substr(0, value.find_last_not_of(blanks) + 1));
}

std::optional<std::string> Response::Transfer::header(std::string_view name) const {
  const std::string wanted(name);
  curl_header* header = nullptr;
  if (curl_easy_header(m_easy.get(), wanted.c_str(), 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return std::nullopt;
  }
  const std::size_t last = header->amount - 1;
  if (last > 0 && curl_easy_header(m_easy.get(), wanted.c_str(), last, CURLH_HEADER, -1, &header) !=
                      CURLHE_OK) {
    return std::nullopt;
  }
  std::string_view value(header->value);
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = value.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return std::string();
  }
  value.remove_prefix(first);
  return std::string(value.substr(0, value.find_last_not_of(blanks) + 1));
}

void Response::Transfer::choose_decoding() {
  curl_header* header = nullptr;
  std::string encodings;
  for (std::size_t i = 0; curl_easy_header(m_easy.get(), "content-encoding", i, CURLH_HEADER, -1,
                                           &header) == CURLHE_OK;
       ++i) {
    encodings += (i == 0 ? "" : ", ") + std::string(header->value);
  }
  if (content_coding(encodings) == ContentCoding::gzip) {
    m_gzip.emplace();
  }
}

Result<std::size_t> Response::Transfer::read(std::span<std::byte> out) {
  if (out.empty()) {
    return 0;
  }
  while (true) {
    collect();
    if (staged() > 0 || m_gzip_output_pending) {
      const std::size_t produced = OMBREL_TRY(decode_staged(out));
      if (produced > 0) {
        return produced;
      }
    }
    if (m_finished) {
      // Bytes that arrived before a failure were handed out first.
      if (m_failure) {
        return fail(*m_failure);
      }
      if (m_gzip) {
        if (const auto whole = m_gzip->finish(); !whole) {
          return fail(decoding_error(whole.error()));
        }
      }
      return 0;
    }
    // Nothing to hand out yet: wait for more than the stage holds now.
    resume();
    drive([this, before = staged()] { return staged() > before; });
  }
}

void Response::Transfer::collect() {
  if (m_finished || staged() >= k_stage_limit) {
    return;
  }
  resume();
  drive([] { return true; });
}

Result<std::size_t> Response::Transfer::decode_staged(std::span<std::byte> out) {
  if (!m_gzip) {
    return take_staged(out);
  }
  const auto step = m_gzip->decode(std::span(m_stage).subspan(m_stage_read), out);
  if (!step) {
    return fail(decoding_error(step.error()));
  }
  m_stage_read += step->consumed;
  if (m_stage_read == m_stage.size()) {
    m_stage.clear();
    m_stage_read = 0;
  }
  m_gzip_output_pending = step->produced == out.size();
  return step->produced;
}

template <class Done>
void Response::Transfer::drive(Done done) {
  while (!m_finished) {
    int running = 0;
    CURLMcode code = curl_multi_perform(m_multi.get(), &running);
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finish(message->data.result);
      }
    }
    if (m_finished || done()) {
      return;
    }
    if (code == CURLM_OK) {
      code = curl_multi_poll(m_multi.get(), nullptr, 0, k_poll_timeout_ms, nullptr);
    }
    if (code != CURLM_OK) {
      m_finished = true;
      m_failure = transport_error(curl_multi_strerror(code));
    }
  }
}

void Response::Transfer::resume() {
  if (!m_paused) {
    return;
  }
  // Cleared first: unpausing may hand over held-back bytes at once, and the
  // stage may fill and pause the transfer again right here.
  m_paused = false;
  const CURLcode code = curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
  if (code != CURLE_OK) {
    finish(code);
  }
}

void Response::Transfer::finish(CURLcode result) {
  m_finished = true;
  // libcurl refuses a header line past its limit as if memory had run out,
  // without a word of its own.
  if (result == CURLE_OUT_OF_MEMORY && !m_headers_done) {
    m_failure = Error(m_shown_address + ": the server sent a header line longer than the " +
                      std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB the client takes");
    return;
  }
  if (result != CURLE_OK) {
    m_failure = transport_error(curl_easy_strerror(result));
    return;
  }
  if (!m_headers_done) {
    long code = 0;
    curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &code);
    m_status = static_cast<std::uint16_t>(code);
    m_headers_done = true;
  }
}

Error Response::Transfer::transport_error(std::string_view what) const {
  const std::string_view detail(m_error_buffer.data());
  if (detail.empty() || detail == what) {
    return Error(m_shown_address + ": " + std::string(what));
  }
  // libcurl's detail often ends with the same general text; say it once.
  if (detail.ends_with(what)) {
    return Error(m_shown_address + ": " + std::string(detail));
  }
  return Error(m_shown_address + ": " + std::string(what) + ": " + std::string(detail));
}

Error Response::Transfer::decoding_error(std::string_view what) const {
  return Error(m_shown_address + ": corrupt gzip data: " + std::string(what));
}

std::size_t Response::Transfer::take_staged(std::span<std::byte> out) {
  const auto count = std::min(out.size(), m_stage.size() - m_stage_read);
  std::copy_n(m_stage.begin() + static_cast<std::ptrdiff_t>(m_stage_read), count, out.begin());
  m_stage_read += count;
  if (m_stage_read == m_stage.size()) {
    m_stage.clear();
    m_stage_read = 0;
  }
  return count;
}

std::size_t Response::Transfer::on_header(char* data, std::size_t size, std::size_t count,
                                          void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  // The empty line ends a header block; informational (1xx) blocks come
  // before the final answer's.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(transfer.m_easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      transfer.m_status = static_cast<std::uint16_t>(code);
      transfer.m_headers_done = true;
    }
  }
  return line.size();
}

std::size_t Response::Transfer::on_body(char* data, std::size_t size, std::size_t count,
                                        void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  if (transfer.m_stage.size() - transfer.m_stage_read >= k_stage_limit) {
    // libcurl keeps these bytes and offers them again after resume().
    transfer.m_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A reader that never empties the stage would otherwise leave every byte
  // it took at the front, and the stage would grow with the whole body.
  if (transfer.m_stage_read >= k_stage_limit) {
    transfer.m_stage.erase(transfer.m_stage.begin(),
                           transfer.m_stage.begin() +
                               static_cast<std::ptrdiff_t>(transfer.m_stage_read));
    transfer.m_stage_read = 0;
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  transfer.m_stage.insert(transfer.m_stage.end(), bytes, bytes + size * count);
  return size * count;
}

} // namespace ombrel::http
