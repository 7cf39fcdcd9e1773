#pragma once

#include <ombrel/core/error.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Credentials and region found the way every S3 tool finds them: the
// environment first, then the shared credentials and config files.
namespace ombrel::objstore {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> session_token;
};

// What the search reads, passed in so that tests set it.
struct CredentialSources {
  // The environment variable of that name, when set.
  std::function<std::optional<std::string>(std::string_view name)> environment;
  // The running user's home, for ~/.aws/credentials and ~/.aws/config.
  std::optional<std::filesystem::path> home;
  // --profile, which wins over AWS_PROFILE.
  std::optional<std::string> profile;
};

// An INI file's sections: section name -> key -> value, keys in lower case.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Reads "[section]" headers, "key = value" lines and comments ("#", ";").
// Lines of another shape are refused with their number, never shown, as
// they may hold a secret.
[[nodiscard]] Result<IniSections> parse_ini(std::string_view text);

// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN) when
// both are set and no profile is named on the command line; otherwise the
// profile's section of AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials.
[[nodiscard]] Result<Credentials> find_credentials(const CredentialSources& sources);

// `given` (--region), else AWS_REGION, AWS_DEFAULT_REGION, the profile's
// "region" in AWS_CONFIG_FILE or ~/.aws/config, else "us-east-1".
[[nodiscard]] Result<std::string> find_region(const CredentialSources& sources,
                                              const std::optional<std::string>& given);

// The process's own environment and home.
[[nodiscard]] CredentialSources process_credential_sources(std::optional<std::string> profile);

} // namespace ombrel::objstore
