/*
 * Reads the patcher's own options from its argument list. The lookup takes both "--name value" and
 * "--name=value" and stops at "--". The channel defaults to "live", and the trusted key falls back
 * to the OMBREL_MANIFEST_PUBLIC_KEY environment variable.
 */
#include "patcher_arguments.hpp"

#include <cstdlib>

namespace ombrel::update {
namespace {

constexpr std::string_view k_default_channel = "live";
constexpr const char* k_key_variable = "OMBREL_MANIFEST_PUBLIC_KEY";

} // namespace

std::optional<std::string> patcher_option(const std::vector<std::string>& patcher_arguments,
                                          std::string_view name) {
  std::optional<std::string> found;
  for (std::size_t i = 0; i < patcher_arguments.size(); ++i) {
    const std::string_view argument = patcher_arguments[i];
    if (argument == "--") {
      break;
    }
    // A bare name given as the last argument has no value and is ignored. ++i consumes the value
    // so it is never read as an option: ["--channel", "--channel"] yields "--channel".
    if (argument == name && i + 1 < patcher_arguments.size()) {
      found = patcher_arguments[++i];
    } else if (argument.starts_with(name) && argument.size() > name.size() &&
               argument[name.size()] == '=') {
      found = std::string(argument.substr(name.size() + 1));
    }
  }
  return found;
}

std::string channel_of(const std::vector<std::string>& patcher_arguments) {
  return patcher_option(patcher_arguments, "--channel").value_or(std::string(k_default_channel));
}

std::optional<std::string> trusted_key_of(const std::vector<std::string>& patcher_arguments) {
  if (auto key = patcher_option(patcher_arguments, "--trusted-public-key")) {
    return key;
  }
  if (const char* from_environment = std::getenv(k_key_variable)) {
    return std::string(from_environment);
  }
  return std::nullopt;
}

} // namespace ombrel::update
