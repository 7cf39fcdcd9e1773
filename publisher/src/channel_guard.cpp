/*
 * Decides which guards a new release trips before it replaces or creates a channel in OUT, and
 * turns those problems into a refusal or into warnings. check_channel reads the channel's current
 * manifest. check_against then combines replacement_problems with a check against the key the
 * channel was last signed with, made when the channel now serves an unsigned manifest. For a new
 * channel it also runs the check against other channels in OUT being signed. recheck_channel runs
 * the same checks on a fresh read of the channel. refuse_unless_overridden fails on each problem
 * whose guard was not overridden, naming its option, and override_warnings words the problems it
 * is given as warnings.
 */
#include <ombrel/publisher/channel_guard.hpp>

#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/version_order.hpp>

#include <algorithm>
#include <functional>
#include <utility>

namespace ombrel::publish {

// Maps each guard to the command-line option that overrides it; a value outside the enumeration
// gives an empty option.
std::string_view override_option(Guard guard) {
  switch (guard) {
  case Guard::version_not_newer:
    return "--allow-not-newer";
  case Guard::unsigned_over_signed:
    return "--allow-unsigned";
  case Guard::app_id_change:
    return "--allow-app-id-change";
  case Guard::key_change:
    return "--rotate-key";
  case Guard::new_unsigned_channel:
    return "--allow-new-unsigned-channel";
  }
  return {};
}

std::vector<GuardProblem> replacement_problems(const ManifestEnvelope* current,
                                               const Manifest& next,
                                               const std::optional<std::string>& next_key,
                                               VersionCheck version_check) {
  std::vector<GuardProblem> problems;
  // The version checks run only when a newer version is required. An empty version trips them even
  // on a new channel.
  const bool check_version = version_check == VersionCheck::newer_required;
  if (check_version && next.version.empty()) {
    problems.push_back({Guard::version_not_newer, "the release version is empty"});
  }
  // A new channel has no current manifest, so only the empty-version check applies here.
  // check_against adds the other checks for new channels.
  if (current == nullptr) {
    return problems;
  }
  const Manifest& now = current->manifest;
  const std::string channel = "channel '" + next.channel + "'";
  if (current->signature && !next_key) {
    problems.push_back({Guard::unsigned_over_signed,
                        channel + " is signed and this release is not: patchers that trust its "
                                  "key would refuse every update"});
  }
  if (now.app_id != next.app_id) {
    problems.push_back({Guard::app_id_change, channel + " belongs to app id '" + now.app_id +
                                                  "', not '" + next.app_id + "'"});
  }
  // Applies only when both manifests are signed and the keys differ. A channel that now serves an
  // unsigned manifest is checked against its last key in check_against.
  if (current->signature && next_key && current->signature->public_key != *next_key) {
    problems.push_back(
        {Guard::key_change,
         channel + " is signed by public key " + current->signature->public_key +
             " and this release by " + *next_key +
             ": a patcher trusts exactly one key, so every client given the old one would refuse "
             "every update until it is given the new one"});
  }
  // An empty version was reported above and is skipped here to avoid a second problem. An order of
  // 0 or less means equal or older, so publishing the same version again is refused.
  if (check_version && !next.version.empty()) {
    if (const VersionOrder order = explain_version_order(next.version, now.version);
        order.order <= 0) {
      problems.push_back({Guard::version_not_newer,
                          "version '" + next.version + "' is not newer than '" + now.version +
                              "', the version " + channel + " serves (" + order.reason + ")"});
    }
  }
  return problems;
}

std::optional<GuardProblem> new_channel_problem(std::string_view channel,
                                                const std::optional<std::string>& next_key,
                                                std::span<const std::string> signed_channels) {
  // A signed release, or one with no signed channels besides it, trips nothing.
  if (next_key || signed_channels.empty()) {
    return std::nullopt;
  }
  std::string names;
  for (const std::string& name : signed_channels) {
    // Joins the names with ", ", for example "beta, stable".
    names += (names.empty() ? "" : ", ") + name;
  }
  return GuardProblem{Guard::new_unsigned_channel,
                      "channel '" + std::string(channel) +
                          "' is new and would be unsigned while other channels in OUT are "
                          "signed (" +
                          names + "): patchers that trust a key would refuse it"};
}

// Reads every other channel's manifest; one read failure fails the whole call.
Result<std::vector<std::string>> signed_channels_besides(const std::filesystem::path& out,
                                                         std::string_view channel) {
  std::vector<std::string> names;
  for (const std::string& name : OMBREL_TRY(channel_names(out))) {
    if (name == channel) {
      continue;
    }
    const PublishedManifest other = OMBREL_TRY(read_published(channel_manifest_path(out, name)));
    if (other.envelope.signature) {
      names.push_back(name);
    }
  }
  return names;
}

namespace {

struct LastSignature {
  std::string public_key;
  std::string version;
};

// The key a channel that serves an unsigned manifest was signed with last:
// its clients still trust that key, so an unsigned release in between must
// not let a new key through unasked. The documents OUT stopped serving are
// looked at newest first, then the history, highest version first.
Result<std::optional<LastSignature>> last_signature(const std::filesystem::path& out,
                                                    std::string_view channel) {
  const std::filesystem::path retired = retired_dir(out, channel);
  std::vector<std::string> names = OMBREL_TRY(directory_names(retired));
  // Names that give no retired time are dropped. The rest are ordered by time, newest first, with
  // the name breaking ties between equal times.
  std::erase_if(names, [](const std::string& name) { return !retired_time(name); });
  std::ranges::sort(names, std::ranges::greater{},
                    [](const std::string& name) { return std::pair(*retired_time(name), name); });
  // The first signed retired document wins. Retired documents are searched completely before
  // history, so the history is consulted only when no retired document is signed.
  for (const std::string& name : names) {
    const PublishedManifest record = OMBREL_TRY(read_published(retired / name));
    if (record.envelope.signature) {
      return LastSignature{.public_key = record.envelope.signature->public_key,
                           .version = record.envelope.manifest.version};
    }
  }
  // Among signed history entries the highest version by compare_versions wins; on equal versions
  // the first one found is kept.
  std::optional<LastSignature> newest;
  for (const std::filesystem::path& path : OMBREL_TRY(history_paths(out, channel))) {
    const PublishedManifest entry = OMBREL_TRY(read_published(path));
    if (entry.envelope.signature &&
        (!newest || compare_versions(entry.envelope.manifest.version, newest->version) > 0)) {
      newest = LastSignature{.public_key = entry.envelope.signature->public_key,
                             .version = entry.envelope.manifest.version};
    }
  }
  return newest;
}

} // namespace

namespace {

Result<ChannelCheck> check_against(std::optional<PublishedManifest> current,
                                   const std::filesystem::path& out, const Manifest& next,
                                   const std::optional<std::string>& next_key,
                                   VersionCheck version_check) {
  // The pointer into current is used only inside this call, before current is moved into the
  // result at the end.
  ChannelCheck check{.problems = replacement_problems(current ? &current->envelope : nullptr, next,
                                                      next_key, version_check),
                     .new_channel = !current,
                     .current = std::nullopt};
  // Applies only when the channel now serves an unsigned manifest and this release is signed.
  if (current && !current->envelope.signature && next_key) {
    if (const auto last = OMBREL_TRY(last_signature(out, next.channel));
        last && last->public_key != *next_key) {
      check.problems.push_back(
          {Guard::key_change,
           "channel '" + next.channel + "' was last signed by public key " + last->public_key +
               " (version '" + last->version + "') and this release by " + *next_key +
               ": a patcher trusts exactly one key, so every client given the old one would "
               "refuse every update until it is given the new one"});
    }
  }
  if (!current) {
    const std::vector<std::string> signed_channels =
        OMBREL_TRY(signed_channels_besides(out, next.channel));
    if (auto problem = new_channel_problem(next.channel, next_key, signed_channels)) {
      check.problems.push_back(std::move(*problem));
    }
  }
  check.current = std::move(current);
  return check;
}

} // namespace

Result<ChannelCheck> check_channel(const std::filesystem::path& out, const Manifest& next,
                                   const std::optional<std::string>& next_key,
                                   VersionCheck version_check) {
  return check_against(OMBREL_TRY(read_channel(out, next.channel)), out, next, next_key,
                       version_check);
}

// Gets the channel's manifest through reread_channel, given the earlier check's manifest, and
// applies the same checks again.
Result<ChannelCheck> recheck_channel(ChannelCheck earlier, const std::filesystem::path& out,
                                     const Manifest& next,
                                     const std::optional<std::string>& next_key,
                                     VersionCheck version_check) {
  return check_against(OMBREL_TRY(reread_channel(out, next.channel, std::move(earlier.current))),
                       out, next, next_key, version_check);
}

Status refuse_unless_overridden(std::span<const GuardProblem> problems,
                                const Overrides& overrides) {
  std::string message;
  for (const GuardProblem& problem : problems) {
    // An override lets only its own guard pass. Other problems are joined with "; " after a
    // leading "refused: ", each followed by the option that would pass it.
    if (!overrides.contains(problem.guard)) {
      message += (message.empty() ? "refused: " : "; ") + problem.text + " (" +
                 std::string(override_option(problem.guard)) + " publishes it anyway)";
    }
  }
  if (message.empty()) {
    return {};
  }
  return fail(message);
}

// Words every problem it is given and does not consult any overrides.
std::vector<std::string> override_warnings(std::span<const GuardProblem> problems) {
  std::vector<std::string> warnings;
  for (const GuardProblem& problem : problems) {
    warnings.push_back(problem.text + " (passed over with " +
                       std::string(override_option(problem.guard)) + ")");
  }
  return warnings;
}

// Three guards A, B and C give "A, B or C", two give "A or B", and one gives just "A".
std::string force_is_gone(std::span<const Guard> guards) {
  std::string message = "--force is gone: name the guard to pass over with ";
  for (std::size_t i = 0; i < guards.size(); ++i) {
    if (i > 0) {
      message += i + 1 == guards.size() ? " or " : ", ";
    }
    message += override_option(guards[i]);
  }
  return message;
}

} // namespace ombrel::publish
