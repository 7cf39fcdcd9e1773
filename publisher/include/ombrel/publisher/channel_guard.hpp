#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/publisher/release_store.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::publish {

// What a new manifest must not do to the channel it replaces, each passed
// over only by an option of its own.
enum class Guard {
  // An empty version, or one not newer than the channel's (version_order.hpp).
  version_not_newer,
  // An unsigned manifest where patchers may trust the channel's key.
  unsigned_over_signed,
  // Another application than the channel's.
  app_id_change,
  // Another signing key than the channel's: a patcher trusts exactly one.
  key_change,
  // A new channel left unsigned while others in OUT are signed: most often a
  // mistyped --channel.
  new_unsigned_channel,
};

using Overrides = std::set<Guard>;

// The command-line option that passes over `guard`, e.g. "--rotate-key".
[[nodiscard]] std::string_view override_option(Guard guard);

struct GuardProblem {
  Guard guard;
  // One sentence.
  std::string text;
};

enum class VersionCheck {
  // A release or promotion must move the channel forward.
  newer_required,
  // A rollback goes back on purpose.
  any,
};

// What replacing the channel's manifest now (`current`, if any) with `next`,
// signed by `next_key` (none when unsigned), would do wrong.
[[nodiscard]] std::vector<GuardProblem>
replacement_problems(const ManifestEnvelope* current, const Manifest& next,
                     const std::optional<std::string>& next_key, VersionCheck version_check);

// The problem of creating channel `channel` in OUT unsigned (`next_key` none)
// while `signed_channels`, the other channels of OUT that are signed, are not
// empty.
[[nodiscard]] std::optional<GuardProblem>
new_channel_problem(std::string_view channel, const std::optional<std::string>& next_key,
                    std::span<const std::string> signed_channels);

// The other channels of OUT whose manifest is signed, by name.
[[nodiscard]] Result<std::vector<std::string>>
signed_channels_besides(const std::filesystem::path& out, std::string_view channel);

struct ChannelCheck {
  std::vector<GuardProblem> problems;
  // Nothing was published to the channel before.
  bool new_channel = false;
  // The channel's manifest as the check read it.
  std::optional<PublishedManifest> current;
};

// Every guard's problem with serving `next` on its channel in OUT, signed by
// `next_key`: replacement_problems against the channel's manifest, or
// new_channel_problem when it has none.
[[nodiscard]] Result<ChannelCheck> check_channel(const std::filesystem::path& out,
                                                 const Manifest& next,
                                                 const std::optional<std::string>& next_key,
                                                 VersionCheck version_check);
// check_channel made again (under OUT's lock, say) after `earlier`: every
// guard is asked again, and only the channel's manifest is taken over from
// `earlier` when the channel still serves it byte for byte.
[[nodiscard]] Result<ChannelCheck>
recheck_channel(ChannelCheck earlier, const std::filesystem::path& out, const Manifest& next,
                const std::optional<std::string>& next_key, VersionCheck version_check);

// Nothing when every problem's guard is overridden; otherwise one error naming
// every problem left with the option that would pass over it.
[[nodiscard]] Status refuse_unless_overridden(std::span<const GuardProblem> problems,
                                              const Overrides& overrides);

// The warning lines for problems passed over, each naming its option.
[[nodiscard]] std::vector<std::string> override_warnings(std::span<const GuardProblem> problems);

// The usage error for the option that once passed over every guard at once,
// naming the overrides `guards` that a subcommand takes.
[[nodiscard]] std::string force_is_gone(std::span<const Guard> guards);

} // namespace ombrel::publish
