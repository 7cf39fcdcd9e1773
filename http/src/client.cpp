#include "address.hpp"
#include "transfer.hpp"

#include <ombrel/core/address.hpp>
#include <ombrel/http/client.hpp>

#include <string>

namespace ombrel::http {
namespace {

// Answers asking to be redirected, counting the one refused: four redirects
// are followed, and a fifth redirect answer fails the call.
constexpr int k_redirect_limit = 5;

bool is_followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl's global state, set up once before the first handle.
Status ensure_curl_initialized() {
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) {
    return fail(std::string("cannot initialize libcurl: ") + curl_easy_strerror(initialized));
  }
  return {};
}

} // namespace

Client::Client(Profile profile) : m_profile(profile), m_pool(std::make_unique<Pool>()) {}
Client::~Client() = default;

Result<Response> Client::get(std::string_view address, const GetOptions& options) {
  OMBREL_TRY(ensure_curl_initialized());
  std::string current = OMBREL_TRY(parse_address(address));
  // Shown as given: the parser may read a password holding "#", "/" or "?"
  // as a host and a path, and its spelling of them would show the password.
  const std::string first_shown = redact_address(address);
  std::string shown = first_shown;
  for (int followed = 0;; ++followed) {
    auto transfer =
        OMBREL_TRY(Response::Transfer::start(current, shown, options, m_profile, *m_pool));
    const std::uint16_t status = transfer->status();
    if (followed == k_redirect_limit - 1 && status >= 300 && status <= 398) {
      return fail("reached max redirects (" + std::to_string(k_redirect_limit) + ")");
    }
    if (const auto location = transfer->location(); location && is_followed_redirect(status)) {
      auto target = resolve_redirect(current, *location);
      if (!target) {
        return fail(
            std::move(target).error().context(transfer->address() + ": cannot follow redirect"));
      }
      current = std::move(*target);
      shown = redact_address(current);
      continue;
    }
    const bool answered_missing =
        status == 404 && options.not_found == GetOptions::NotFound::answer;
    if (status >= 400 && !answered_missing) {
      std::string message = transfer->address() + ": status code " + std::to_string(status);
      if (followed > 0) {
        message += " (redirected from " + first_shown + ")";
      }
      return fail(std::move(message));
    }
    return Response(std::move(transfer));
  }
}

Response::Response(std::unique_ptr<Transfer> transfer) : m_transfer(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return m_transfer->status(); }
const std::string& Response::address() const { return m_transfer->address(); }
std::optional<std::string> Response::header(std::string_view name) const {
  return m_transfer->header(name);
}
Result<std::size_t> Response::read(std::span<std::byte> out) { return m_transfer->read(out); }

} // namespace ombrel::http
