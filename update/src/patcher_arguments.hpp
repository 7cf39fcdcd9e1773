#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::update {

// The value of the patcher's option `name` ("--channel") among its options
// as typed, the last one given as the patcher reads it; nothing when the
// option is not given.
[[nodiscard]] std::optional<std::string>
patcher_option(const std::vector<std::string>& patcher_arguments, std::string_view name);

// The channel the patcher asks for.
[[nodiscard]] std::string channel_of(const std::vector<std::string>& patcher_arguments);

// The public key the patcher trusts, from its option or its environment.
[[nodiscard]] std::optional<std::string>
trusted_key_of(const std::vector<std::string>& patcher_arguments);

} // namespace ombrel::update
