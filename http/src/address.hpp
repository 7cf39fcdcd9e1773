#pragma once

#include <ombrel/core/error.hpp>

#include <string>
#include <string_view>

namespace ombrel::http {

// `text` in the client's own spelling (lower-case scheme, percent-encoded
// where needed), or an error unless it is an absolute http or https address.
[[nodiscard]] Result<std::string> parse_address(std::string_view text);

// A redirect's `location` resolved against `current`, with any user and
// password removed so that credentials never follow a redirect.
[[nodiscard]] Result<std::string> resolve_redirect(std::string_view current,
                                                   std::string_view location);

} // namespace ombrel::http
