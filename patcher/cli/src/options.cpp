/*
 * Looks options up in the k_options table: by exact long name, as the "--name <VALUE>" text shown
 * to users, and by the nearest name for a tip.
 */
#include <ombrel/patcher_cli/options.hpp>

#include <ombrel/tool/similar_name.hpp>

#include <algorithm>

namespace ombrel::cli {

std::optional<Option> find_long_option(std::string_view name) {
  // The position in k_options is the Option value, because the enum lists the options in table
  // order.
  for (std::size_t i = 0; i < k_options.size(); ++i) {
    if (k_options[i].long_name == name) {
      return static_cast<Option>(i);
    }
  }
  return std::nullopt;
}

std::string option_display(Option option) {
  const OptionSpec& spec = k_options[option];
  std::string text = "--";
  text += spec.long_name;
  if (spec.takes_value()) {
    text += " <";
    text += spec.value_name;
    text += '>';
  }
  return text;
}

std::optional<Option> similar_long_option(std::string_view name) {
  std::array<std::string_view, k_option_count> names;
  std::transform(k_options.begin(), k_options.end(), names.begin(),
                 [](const OptionSpec& spec) { return spec.long_name; });
  // The names are passed in table order, so the index that most_similar returns converts straight
  // to an Option.
  const std::optional<std::size_t> similar = tool::most_similar(name, names);
  if (!similar) {
    return std::nullopt;
  }
  return static_cast<Option>(*similar);
}

} // namespace ombrel::cli
