#include <ombrel/core/address.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace ombrel {

std::optional<std::string> address_scheme(std::string_view text) {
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

std::string redact_address(std::string_view address) {
  // The user information starts after "scheme://"; text without a scheme is
  // treated as starting with it, so a password is hidden even in an address
  // that will be refused. A password may hold "/", "?" or "#", which end the
  // host part for a parser, so it is taken to run to the last "@" of the
  // whole address: an "@" later in the address hides more than the
  // password, never less. The user name before the first ":" holds none of
  // those three characters.
  std::size_t authority_start = 0;
  if (const auto scheme = address_scheme(address)) {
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

} // namespace ombrel
