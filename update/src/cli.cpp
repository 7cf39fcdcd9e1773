#include <ombrel/update/cli.hpp>

#include <charconv>
#include <string_view>

namespace ombrel::update {
namespace {

constexpr std::string_view k_command_name = "ombrel-update";
constexpr std::string_view k_patcher = "--patcher";
constexpr std::string_view k_stall_timeout = "--stall-timeout";
constexpr std::string_view k_json_progress = "--json-progress";
// A day: longer than any stall worth waiting out, short enough to never
// overflow a clock.
constexpr long long k_longest_timeout = 86400;

std::string display(std::string_view option) {
  return std::string(option) + (option == k_patcher ? " <PATH>" : " <SECONDS>");
}

std::string usage_line(std::string_view program) {
  return std::string(program) + " [OPTIONS] --install-dir <INSTALL_DIR> --server <SERVER>";
}

std::string help_screen(std::string_view program) {
  return "Run ombrel-patcher and show what it is doing: progress, speed and time left on a\n"
         "terminal, the patcher's own lines anywhere else\n"
         "\n"
         "Usage: " +
         usage_line(program) +
         "\n"
         "\n"
         "Options:\n"
         "      --patcher <PATH>           The patcher to run [default: ombrel-patcher beside this "
         "program]\n"
         "      --stall-timeout <SECONDS>  Stop when no byte has arrived for this long [default: "
         "wait]\n"
         "  -h, --help                     Print help\n"
         "\n"
         "Patcher options, passed on unchanged (see ombrel-patcher --help):\n"
         "      --install-dir <INSTALL_DIR>\n"
         "      --server <SERVER>\n"
         "      --channel <CHANNEL>\n"
         "      --trusted-public-key <TRUSTED_PUBLIC_KEY>\n"
         "      --prune\n"
         "      --state-dir <STATE_DIR>\n"
         "      --json-progress            Print the patcher's events instead of a status line\n"
         "\n"
         "Exit status: the patcher's; 1 when --stall-timeout stopped the run; 130 after Ctrl-C.\n";
}

std::string program_name(const char* path) {
  if (path == nullptr) {
    return std::string(k_command_name);
  }
  const std::string_view whole(path);
  const std::size_t slash = whole.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  return last.empty() ? std::string(k_command_name) : std::string(last);
}

class Parser {
public:
  explicit Parser(std::string program) { m_args.program = std::move(program); }

  std::variant<UpdateArgs, UpdateExit> parse(std::span<const char* const> arguments);

private:
  [[nodiscard]] UpdateExit usage_error(const std::string& message) const {
    return {.status = 2,
            .text = "error: " + message + "\n\nUsage: " + usage_line(m_args.program) +
                    "\n\nFor more information, try '--help'.\n"};
  }
  [[nodiscard]] std::optional<UpdateExit> take(std::string_view option, std::string_view value);

  UpdateArgs m_args;
};

std::variant<UpdateArgs, UpdateExit> Parser::parse(std::span<const char* const> arguments) {
  bool options_ended = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (options_ended) {
      m_args.patcher_arguments.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      m_args.patcher_arguments.emplace_back(argument);
      continue;
    }
    // The patcher reads "-h" followed by anything as a request for help too.
    if (argument == "--help" || (argument.starts_with("-h") && !argument.starts_with("--"))) {
      return UpdateExit{.status = 0, .text = help_screen(m_args.program)};
    }
    const std::string_view name = argument.substr(0, argument.find('='));
    if (name == k_patcher || name == k_stall_timeout) {
      std::string_view value;
      if (name.size() < argument.size()) {
        value = argument.substr(name.size() + 1);
      } else if (i + 1 < arguments.size() && !std::string_view(arguments[i + 1]).starts_with("-")) {
        value = arguments[++i];
      } else {
        return usage_error("a value is required for '" + display(name) + "' but none was supplied");
      }
      if (auto exit = take(name, value)) {
        return *exit;
      }
      continue;
    }
    m_args.json_progress = m_args.json_progress || argument == k_json_progress;
    m_args.patcher_arguments.emplace_back(argument);
  }
  return std::move(m_args);
}

std::optional<UpdateExit> Parser::take(std::string_view option, std::string_view value) {
  const bool given =
      option == k_patcher ? m_args.patcher.has_value() : m_args.stall_timeout.has_value();
  if (given) {
    return usage_error("the argument '" + display(option) + "' cannot be used multiple times");
  }
  if (option == k_patcher) {
    if (value.empty()) {
      return usage_error("invalid value '' for '" + display(option) + "': a path is expected");
    }
    m_args.patcher = std::filesystem::path(std::string(value));
    return std::nullopt;
  }
  long long seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds < 1 ||
      seconds > k_longest_timeout) {
    return usage_error("invalid value '" + std::string(value) + "' for '" + display(option) +
                       "': a whole number of seconds from 1 to 86400 is expected");
  }
  m_args.stall_timeout = std::chrono::seconds(seconds);
  return std::nullopt;
}

} // namespace

std::variant<UpdateArgs, UpdateExit> parse_update_args(std::span<const char* const> arguments) {
  Parser parser(program_name(arguments.empty() ? nullptr : arguments.front()));
  return parser.parse(arguments);
}

} // namespace ombrel::update
