#include "http_address.hpp"

#include "curl_handles.hpp"

#include <ombrel/patcher/http.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <new>
#include <optional>

namespace ombrel::http {
namespace {

// Spaces and other characters that are not allowed in an address are
// percent-encoded rather than refused, since addresses are joined from
// options and manifest texts without escaping.
constexpr unsigned int k_parse_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

Error bad_address(std::string_view text, std::string_view reason) {
  return Error("bad address \"" + redact_address(text) + "\": " + std::string(reason));
}

// The scheme ("http") when `text` starts with one and its ":", lower case.
std::optional<std::string> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
    return std::nullopt;
  }
  const auto scheme = text.substr(0, colon);
  const bool valid = std::ranges::all_of(scheme, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
  if (!valid) {
    return std::nullopt;
  }
  std::string lower;
  std::ranges::transform(scheme, std::back_inserter(lower), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return lower;
}

Status require_http(std::string_view text, std::string_view scheme) {
  if (scheme != "http" && scheme != "https") {
    return fail(bad_address(text, "scheme \"" + std::string(scheme) + "\" is not http or https"));
  }
  return {};
}

CurlUrl new_url() {
  CurlUrl url(curl_url());
  if (!url) {
    throw std::bad_alloc();
  }
  return url;
}

// One part of a parsed address; `text` names the address in an error.
Result<std::string> part_of(CURLU* url, CURLUPart part, std::string_view text) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(url, part, &raw, 0);
  const CurlText owned(raw);
  if (code != CURLUE_OK) {
    return fail(bad_address(text, curl_url_strerror(code)));
  }
  return std::string(owned.get());
}

Status set_url(CURLU* url, std::string_view address, std::string_view text) {
  const std::string terminated(address);
  const CURLUcode code = curl_url_set(url, CURLUPART_URL, terminated.c_str(), k_parse_flags);
  if (code != CURLUE_OK) {
    return fail(bad_address(text, curl_url_strerror(code)));
  }
  return {};
}

} // namespace

Result<std::string> parse_address(std::string_view text) {
  if (text.empty()) {
    return fail(bad_address(text, "empty"));
  }
  const auto scheme = scheme_of(text);
  if (!scheme) {
    return fail(bad_address(text, "no scheme, expected http:// or https://"));
  }
  OMBREL_TRY(require_http(text, *scheme));
  const CurlUrl url = new_url();
  OMBREL_TRY(set_url(url.get(), text, text));
  return part_of(url.get(), CURLUPART_URL, text);
}

Result<std::string> resolve_redirect(std::string_view current, std::string_view location) {
  const CurlUrl url = new_url();
  OMBREL_TRY(set_url(url.get(), current, current));
  OMBREL_TRY(set_url(url.get(), location, location));
  const std::string scheme = OMBREL_TRY(part_of(url.get(), CURLUPART_SCHEME, location));
  OMBREL_TRY(require_http(location, scheme));
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  return part_of(url.get(), CURLUPART_URL, location);
}

std::string redact_address(std::string_view address) {
  // The user information starts after "scheme://"; text without a scheme is
  // treated as starting with it, so a password is hidden even in an address
  // that will be refused. A password may hold "/", "?" or "#", which end the
  // host part for a parser, so it is taken to run to the last "@" of the
  // whole address: an "@" later in the address hides more than the
  // password, never less. The user name before the first ":" holds none of
  // those three characters.
  std::size_t authority_start = 0;
  if (const auto scheme = scheme_of(address)) {
    const auto rest = address.substr(scheme->size() + 1);
    if (rest.starts_with("//")) {
      authority_start = scheme->size() + 3;
    }
  }
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at < authority_start) {
    return std::string(address);
  }
  const auto user_information = address.substr(authority_start, at - authority_start);
  const auto colon = user_information.find(':');
  if (colon == std::string_view::npos ||
      user_information.substr(0, colon).find_first_of("/?#") != std::string_view::npos) {
    return std::string(address);
  }
  std::string redacted(address.substr(0, authority_start + colon + 1));
  redacted += "***";
  redacted += address.substr(at);
  return redacted;
}

} // namespace ombrel::http
