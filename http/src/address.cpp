/*
 * Checks and normalizes http and https addresses with libcurl's URL parser and resolves redirect
 * targets against the current address. parse_address refuses empty text, text without a scheme and
 * other schemes before libcurl parses it, then returns libcurl's full rendering. resolve_redirect
 * sets the current address and then the Location on one handle, so a relative target is joined to
 * it. Every error is built by bad_address, which quotes the address through redact_address.
 */
#include "address.hpp"

#include "curl_handles.hpp"

#include <ombrel/core/address.hpp>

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

Status require_http(std::string_view text, std::string_view scheme) {
  if (scheme != "http" && scheme != "https") {
    return fail(bad_address(text, "scheme \"" + std::string(scheme) + "\" is not http or https"));
  }
  return {};
}

CurlUrl new_url() {
  CurlUrl url(curl_url());
  if (!url) {
    // A null handle from curl_url is taken as out of memory and thrown rather than returned.
    throw std::bad_alloc();
  }
  return url;
}

// One part of a parsed address; `text` names the address in an error.
Result<std::string> part_of(CURLU* url, CURLUPart part, std::string_view text) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(url, part, &raw, 0);
  // The string is wrapped before the code is checked, so the wrapper holds it on both the failure
  // and the success path.
  const CurlText owned(raw);
  if (code != CURLUE_OK) {
    return fail(bad_address(text, curl_url_strerror(code)));
  }
  return std::string(owned.get());
}

Status set_url(CURLU* url, std::string_view address, std::string_view text) {
  // curl_url_set reads a NUL-terminated C string, which a string_view does not promise, hence the
  // copy.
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
  const auto scheme = address_scheme(text);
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
  // Setting the URL a second time on the same handle resolves a relative Location such as "/b"
  // against the current address.
  OMBREL_TRY(set_url(url.get(), location, location));
  // The scheme is checked after resolving, so a relative location takes the current address's
  // scheme, while an absolute one with another scheme fails.
  const std::string scheme = OMBREL_TRY(part_of(url.get(), CURLUPART_SCHEME, location));
  OMBREL_TRY(require_http(location, scheme));
  // Passing nullptr clears the part, so a user name or password in either address does not reach
  // the returned address.
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  return part_of(url.get(), CURLUPART_URL, location);
}

} // namespace ombrel::http
