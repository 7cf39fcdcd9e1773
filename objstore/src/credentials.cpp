/*
 * Finds the region and credentials for the store from the environment, an explicit profile and the
 * shared AWS credentials and config files, read as simple INI text. find_credentials prefers the
 * access-key environment variables unless a profile was given, and otherwise reads the profile's
 * section of the credentials file. find_region goes from an explicit value to the region
 * variables, then the config file's profile section, then a fixed default. Both check the profile
 * name first. CredentialSources wraps the environment and home directory, and
 * process_credential_sources binds them to the running process.
 */
#include <ombrel/objstore/bucket.hpp>
#include <ombrel/objstore/credentials.hpp>

#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>

namespace ombrel::objstore {
namespace {

constexpr std::string_view k_default_region = "us-east-1";
// Far beyond any real credentials or config file.
constexpr std::size_t k_file_limit = std::size_t{1} << 20;

// Carriage returns are trimmed too, so files with CRLF line ends parse like LF files.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Only ASCII letters are folded; keys are stored lowercased and looked up by lowercase names.
std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return result;
}

// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) {
    // A missing file is not an error, so an absent credentials or config file lets the lookup fall
    // through; any other open failure is reported with its path.
    if (fd.error().os_error_number() == ENOENT) {
      return std::nullopt;
    }
    return fail(std::move(fd).error().context("open " + display_path(path)));
  }
  std::string text;
  std::array<std::byte, 8192> buffer{};
  // Reads until read_some returns 0; the size is checked before appending, so no more than
  // k_file_limit bytes are ever held.
  while (const std::size_t got =
             OMBREL_TRY_CONTEXT(read_some(*fd, buffer), "read " + display_path(path))) {
    if (text.size() + got > k_file_limit) {
      return fail(display_path(path) + " is larger than " + std::to_string(k_file_limit) +
                  " bytes");
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
  return std::optional(std::move(text));
}

Result<std::optional<IniSections>> read_ini(const std::filesystem::path& path) {
  const std::optional<std::string> text = OMBREL_TRY(read_optional_file(path));
  if (!text) {
    return std::nullopt;
  }
  return std::optional(OMBREL_TRY_CONTEXT(parse_ini(*text), "read " + display_path(path)));
}

// An environment variable set to "" counts as unset, here and for every caller.
std::optional<std::string> non_empty(const CredentialSources& sources, std::string_view name) {
  auto value = sources.environment(name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// An explicit profile wins over AWS_PROFILE, which wins over "default".
std::string profile_name(const CredentialSources& sources) {
  if (sources.profile) {
    return *sources.profile;
  }
  return non_empty(sources, "AWS_PROFILE").value_or("default");
}

// The profile name is refused when it holds a control character, the same check as for header
// text.
Status check_profile_name(const CredentialSources& sources) {
  return check_header_text("the profile name", profile_name(sources));
}

// The variable names the file directly; otherwise it is HOME/.aws/NAME, and nothing when HOME is
// unknown.
std::optional<std::filesystem::path> aws_file(const CredentialSources& sources,
                                              std::string_view variable, std::string_view name) {
  if (auto path = non_empty(sources, variable)) {
    return std::filesystem::path(*path);
  }
  if (sources.home) {
    return *sources.home / ".aws" / std::string(name);
  }
  return std::nullopt;
}

} // namespace

// Lines are numbered from 1, blank and comment lines included. A repeated section header reopens
// the same map and a repeated key keeps its last value. Keys are lowercased and values trimmed,
// and only the first "=" splits, so "k = a=b" gives value "a=b".
Result<IniSections> parse_ini(std::string_view text) {
  IniSections sections;
  std::map<std::string, std::string>* current = nullptr;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') {
        return fail("line " + std::to_string(number) + ": a section header must end with \"]\"");
      }
      // "[ dev ]" names section "dev"; "[]" names the empty section.
      current = &sections[std::string(trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    const std::size_t equals = line.find('=');
    // A key line before any section header is an error, as is a line without "=".
    if (equals == std::string_view::npos || current == nullptr) {
      return fail("line " + std::to_string(number) +
                  ": expected \"[section]\" or \"key = value\" inside a section");
    }
    (*current)[lower(trim(line.substr(0, equals)))] = std::string(trim(line.substr(equals + 1)));
  }
  return sections;
}

Result<Credentials> find_credentials(const CredentialSources& sources) {
  OMBREL_TRY(check_profile_name(sources));
  // The environment keys count only without an explicit profile, and only as a pair;
  // AWS_SESSION_TOKEN joins them when set.
  if (!sources.profile) {
    auto key = non_empty(sources, "AWS_ACCESS_KEY_ID");
    auto secret = non_empty(sources, "AWS_SECRET_ACCESS_KEY");
    if (key && secret) {
      return Credentials{.access_key = std::move(*key),
                         .secret_key = std::move(*secret),
                         .session_token = non_empty(sources, "AWS_SESSION_TOKEN")};
    }
  }
  const std::string profile = profile_name(sources);
  const auto path = aws_file(sources, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  if (!path) {
    return fail("no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
                "AWS_SHARED_CREDENTIALS_FILE");
  }
  const std::optional<IniSections> file = OMBREL_TRY(read_ini(*path));
  // In the credentials file the section is the bare profile name, unlike the config file's
  // "profile NAME" in find_region.
  const auto section = file ? file->find(profile) : IniSections::const_iterator{};
  if (!file || section == file->end()) {
    return fail("no credentials for profile \"" + profile +
                "\": set AWS_ACCESS_KEY_ID and "
                "AWS_SECRET_ACCESS_KEY, or add the profile to " +
                display_path(*path));
  }
  const auto& values = section->second;
  const auto key = values.find("aws_access_key_id");
  const auto secret = values.find("aws_secret_access_key");
  if (key == values.end() || secret == values.end()) {
    return fail("profile \"" + profile + "\" in " + display_path(*path) +
                " lacks aws_access_key_id or aws_secret_access_key");
  }
  Credentials credentials{
      .access_key = key->second, .secret_key = secret->second, .session_token = std::nullopt};
  // A session token in the file is optional.
  if (const auto token = values.find("aws_session_token"); token != values.end()) {
    credentials.session_token = token->second;
  }
  return credentials;
}

Result<std::string> find_region(const CredentialSources& sources,
                                const std::optional<std::string>& given) {
  OMBREL_TRY(check_profile_name(sources));
  // A given region skips every other source and is returned as it is.
  if (given) {
    return *given;
  }
  for (const std::string_view variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto region = non_empty(sources, variable)) {
      return std::move(*region);
    }
  }
  if (const auto path = aws_file(sources, "AWS_CONFIG_FILE", "config")) {
    // A missing config file, section or region key falls through to the default; only a file that
    // exists but cannot be read or parsed stops with an error.
    if (const std::optional<IniSections> file = OMBREL_TRY(read_ini(*path))) {
      const std::string profile = profile_name(sources);
      // The config file names its sections "default" and "profile NAME".
      const std::string section = profile == "default" ? profile : "profile " + profile;
      if (const auto found = file->find(section); found != file->end()) {
        if (const auto region = found->second.find("region"); region != found->second.end()) {
          return region->second;
        }
      }
    }
  }
  return std::string(k_default_region);
}

CredentialSources process_credential_sources(std::optional<std::string> profile) {
  CredentialSources sources;
  // Reads the process environment on each call, so later changes to it are seen.
  sources.environment = [](std::string_view name) -> std::optional<std::string> {
    if (const char* value = std::getenv(std::string(name).c_str())) {
      return std::string(value);
    }
    return std::nullopt;
  };
  // An empty HOME is treated like an unset one.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    sources.home = std::filesystem::path(home);
  }
  sources.profile = std::move(profile);
  return sources;
}

} // namespace ombrel::objstore
