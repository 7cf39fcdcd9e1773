/*
 * Builds the usage lines and the full text of usage errors, listing options by their display form.
 */
#include <ombrel/patcher_cli/options.hpp>

#include <algorithm>
#include <vector>

namespace ombrel::cli {

// Only the full form carries " [OPTIONS]"; usage_with lists only the options it is given.
std::string full_usage(std::string_view program) {
  std::string usage(program);
  usage += " [OPTIONS]";
  for (const Option option : k_required) {
    usage += ' ';
    usage += option_display(option);
  }
  return usage;
}

std::string usage_with(std::string_view program, std::span<const Option> used) {
  // The required options come first, then each used option not already listed: for used {k_prune,
  // k_server} the line is "prog --install-dir <INSTALL_DIR> --server <SERVER> --prune".
  std::vector<Option> listed(k_required.begin(), k_required.end());
  for (const Option option : used) {
    if (std::find(listed.begin(), listed.end(), option) == listed.end()) {
      listed.push_back(option);
    }
  }
  std::string usage(program);
  for (const Option option : listed) {
    usage += ' ';
    usage += option_display(option);
  }
  return usage;
}

std::string render_usage_error(const UsageError& error) {
  std::string text = "error: " + error.message;
  if (error.similar) {
    text += "\n\n  tip: a similar argument exists: '--";
    text += k_options[*error.similar].long_name;
    text += '\'';
  }
  text += "\n\nUsage: " + error.usage;
  text += "\n\nFor more information, try '--help'.\n";
  return text;
}

} // namespace ombrel::cli
