#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

// The scheme `text` starts with ("http" of "HTTP://h/x"), lower case, when
// it starts with one and its ":".
[[nodiscard]] std::optional<std::string> address_scheme(std::string_view text);

// `address` with the password of its user information replaced by "***", the
// only form in which an address may reach a message.
[[nodiscard]] std::string redact_address(std::string_view address);

} // namespace ombrel
