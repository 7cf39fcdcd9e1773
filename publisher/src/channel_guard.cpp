#include <ombrel/publisher/channel_guard.hpp>

#include <ombrel/publisher/version_order.hpp>

namespace ombrel::publish {

std::vector<std::string> replacement_problems(const ManifestEnvelope* current, const Manifest& next,
                                              bool next_signed, bool check_version) {
  std::vector<std::string> problems;
  if (check_version && next.version.empty()) {
    problems.push_back("the release version is empty");
  }
  if (current == nullptr) {
    return problems;
  }
  const Manifest& now = current->manifest;
  const std::string channel = "channel '" + next.channel + "'";
  if (current->signature && !next_signed) {
    problems.push_back(channel + " is signed and this release is not: patchers that trust its "
                                 "key would refuse every update");
  }
  if (now.app_id != next.app_id) {
    problems.push_back(channel + " belongs to app id '" + now.app_id + "', not '" + next.app_id +
                       "'");
  }
  if (check_version && !next.version.empty() && compare_versions(next.version, now.version) <= 0) {
    problems.push_back("version '" + next.version + "' is not newer than '" + now.version +
                       "', the version " + channel + " serves");
  }
  return problems;
}

Status refuse_unless_forced(const std::vector<std::string>& problems, bool force) {
  if (problems.empty() || force) {
    return {};
  }
  std::string message = "refused: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    message += (i == 0 ? "" : "; ") + problems[i];
  }
  return fail(message + " (--force publishes it anyway)");
}

} // namespace ombrel::publish
