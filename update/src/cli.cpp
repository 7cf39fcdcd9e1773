/*
 * Turns ombrel-update's command line into UpdateArgs, or into a CliExit holding the help screen
 * (status 0) or a usage error (status 2). A Parser walks the arguments once. The options
 * ombrel-update reads itself are stored in its UpdateArgs, and each is refused if repeated or out
 * of range. Every other argument is appended to patcher_arguments in its original order, and
 * --json-progress is both noted and passed on. After "--" nothing is read as an option. The help
 * screen joins two HelpLine lists that share one description column, measured from ombrel-update's
 * own options.
 */
#include <ombrel/update/cli.hpp>

#include <ombrel/patcher_cli/options.hpp>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

namespace ombrel::update {
namespace {

using tool::CliExit;

constexpr std::string_view k_command_name = "ombrel-update";
constexpr std::string_view k_patcher = "--patcher";
constexpr std::string_view k_stall_timeout = "--stall-timeout";
constexpr std::string_view k_retries = "--retries";
constexpr std::string_view k_retry_delay = "--retry-delay";
// Upper bounds checked by take_count: at most 1000 retries, and a retry delay of at most 3600
// seconds, an hour.
constexpr long long k_most_retries = 1000;
constexpr long long k_longest_retry_delay = 3600;
constexpr std::string_view k_no_delta = "--no-delta";
// A day: longer than any stall worth waiting out, short enough to never
// overflow a clock.
constexpr long long k_longest_timeout = 86400;

// The option as help and errors show it, with its placeholder: --patcher takes <PATH>, --retries
// <COUNT> and any other option <SECONDS>, so --retry-delay becomes "--retry-delay <SECONDS>".
std::string display(std::string_view option) {
  if (option == k_patcher) {
    return std::string(option) + " <PATH>";
  }
  return std::string(option) + (option == k_retries ? " <COUNT>" : " <SECONDS>");
}

// One line of the help screen's option lists: the option's own text in the
// first column, what it does (if anything) in the second.
struct HelpLine {
  std::string_view indent;
  std::string option;
  std::string_view about;
};

constexpr std::string_view k_long_indent = "      ";
constexpr std::string_view k_short_indent = "  -h, ";
// The one patcher option that ombrel-update reads too, so its help says what
// it does here.
constexpr std::string_view k_json_progress_about =
    "Print the patcher's events instead of a status line";

// The bracketed defaults are only words on the help screen; parsing neither reads nor sets them.
std::vector<HelpLine> own_lines() {
  return {{k_long_indent, display(k_patcher),
           "The patcher to run [default: ombrel-patcher beside this program]"},
          {k_long_indent, display(k_stall_timeout),
           "Stop when no byte has arrived for this long [default: wait]"},
          {k_long_indent, std::string(k_no_delta),
           "Download changed files whole, without reusing their installed bytes"},
          {k_long_indent, display(k_retries),
           "Give up after this many fruitless attempts in a row [default: 5]"},
          {k_long_indent, display(k_retry_delay),
           "Wait before trying again, doubled each time [default: 1]"},
          {k_short_indent, "--help", "Print help"}};
}

// The patcher's options in the order of its own table, without its help,
// and with --json-progress, which ombrel-update reads too, last.
std::vector<HelpLine> patcher_lines() {
  std::vector<HelpLine> lines;
  for (std::size_t i = 0; i < cli::k_option_count; ++i) {
    const auto option = static_cast<cli::Option>(i);
    if (option != cli::k_help && option != cli::k_json_progress) {
      lines.push_back({k_long_indent, cli::option_display(option), {}});
    }
  }
  lines.push_back(
      {k_long_indent, cli::option_display(cli::k_json_progress), k_json_progress_about});
  return lines;
}

// Both lists share the column after ombrel-update's own longest option.
std::string list_text(std::span<const HelpLine> lines, std::size_t column) {
  std::string text;
  for (const HelpLine& line : lines) {
    text += line.indent;
    text += line.option;
    if (!line.about.empty()) {
      // The padding brings the description to the shared column: with the column at 27, "--help"
      // (6 characters) gets 21 spaces. Lines without a description get no padding at all.
      text.append(column - line.option.size(), ' ');
      text += line.about;
    }
    text += '\n';
  }
  return text;
}

std::string help_screen(std::string_view program) {
  constexpr std::size_t k_gap = 2;
  const std::vector<HelpLine> own = own_lines();
  // The column is the longest own option plus a two-space gap: "--stall-timeout <SECONDS>" is 25
  // characters, so descriptions start 27 characters after the six-character indent.
  std::size_t column = 0;
  for (const HelpLine& line : own) {
    column = std::max(column, line.option.size() + k_gap);
  }
  return "Run ombrel-patcher and show what it is doing: progress, speed and time left on a\n"
         "terminal, the patcher's own lines anywhere else\n"
         "\n"
         "Usage: " +
         cli::full_usage(program) + "\n\nOptions:\n" + list_text(own, column) +
         "\nPatcher options, passed on unchanged (see ombrel-patcher --help):\n" +
         list_text(patcher_lines(), column) +
         "\n"
         "A run that fails on the network or a stall is tried again, resuming where it\n"
         "stopped.\n"
         "\n"
         "Exit status: the patcher's; 1 when --stall-timeout stopped the run; 130 after Ctrl-C.\n";
}

class Parser {
public:
  explicit Parser(std::string program) { m_args.program = std::move(program); }

  std::variant<UpdateArgs, CliExit> parse(std::span<const char* const> arguments);

private:
  [[nodiscard]] CliExit usage_error(const std::string& message) const {
    return {.status = 2,
            .text = "error: " + message + "\n\nUsage: " + cli::full_usage(m_args.program) +
                    "\n\nFor more information, try '--help'.\n"};
  }
  [[nodiscard]] std::optional<CliExit> take(std::string_view option, std::string_view value);
  [[nodiscard]] bool given(std::string_view option) const;
  [[nodiscard]] std::optional<CliExit> take_count(std::string_view option, std::string_view value);
  [[nodiscard]] std::optional<CliExit> take_flag(std::string_view argument);

  UpdateArgs m_args;
};

std::variant<UpdateArgs, CliExit> Parser::parse(std::span<const char* const> arguments) {
  bool options_ended = false;
  // Index 0 is the program's own name and is skipped; the loop may also advance i itself to
  // consume an option's separate value.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (options_ended) {
      m_args.patcher_arguments.emplace_back(argument);
      continue;
    }
    // "--" is passed on too, so the patcher also stops reading options there; everything after it
    // reaches the patcher untouched, even "--help".
    if (argument == "--") {
      options_ended = true;
      m_args.patcher_arguments.emplace_back(argument);
      continue;
    }
    // The patcher reads "-h" followed by anything as a request for help too.
    if (argument == "--help" || (argument.starts_with("-h") && !argument.starts_with("--"))) {
      return CliExit{.status = 0, .text = help_screen(m_args.program)};
    }
    // The option name is everything before the first '=', or the whole argument without one:
    // "--retries=3" gives "--retries" with value "3".
    const std::string_view name = argument.substr(0, argument.find('='));
    if (name == k_no_delta) {
      if (auto exit = take_flag(argument)) {
        return *exit;
      }
      continue;
    }
    if (name == k_patcher || name == k_stall_timeout || name == k_retries ||
        name == k_retry_delay) {
      std::string_view value;
      // An inline value may be empty ("--patcher=") and is judged by take. A separate value is
      // only taken when the next argument does not start with '-', so "--retries -1" is reported
      // as a missing value, not a negative count.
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
    // Only the exact option text turns json_progress on, and once on it stays on; the argument
    // goes to the patcher either way.
    m_args.json_progress =
        m_args.json_progress || argument == cli::option_display(cli::k_json_progress);
    m_args.patcher_arguments.emplace_back(argument);
  }
  return std::move(m_args);
}

// Called only for the four value options, so any option that is not one of the first three is
// --stall-timeout.
bool Parser::given(std::string_view option) const {
  if (option == k_patcher) {
    return m_args.patcher.has_value();
  }
  if (option == k_retries) {
    return m_args.retries.has_value();
  }
  if (option == k_retry_delay) {
    return m_args.retry_delay.has_value();
  }
  return m_args.stall_timeout.has_value();
}

// --retries and --retry-delay: whole numbers from 0.
std::optional<CliExit> Parser::take_count(std::string_view option, std::string_view value) {
  // from_chars must consume the whole value: "3x" stops early, "" and "+3" fail to parse, "-1"
  // parses but is below 0, and "1001" for --retries exceeds the bound.
  const long long most = option == k_retries ? k_most_retries : k_longest_retry_delay;
  long long count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || count < 0 ||
      count > most) {
    return usage_error("invalid value '" + std::string(value) + "' for '" + display(option) +
                       "': a whole number from 0 to " + std::to_string(most) + " is expected");
  }
  if (option == k_retries) {
    // The count was checked to lie between 0 and 1000 here, so it fits in unsigned.
    m_args.retries = static_cast<unsigned>(count);
  } else {
    m_args.retry_delay = std::chrono::seconds(count);
  }
  return std::nullopt;
}

std::optional<CliExit> Parser::take_flag(std::string_view argument) {
  // The name matched before any '=', so a longer argument is "--no-delta=..." and the text after
  // '=' is the unexpected value: "--no-delta=yes" reports 'yes'.
  if (argument.size() > k_no_delta.size()) {
    return usage_error("unexpected value '" + std::string(argument.substr(k_no_delta.size() + 1)) +
                       "' for '" + std::string(k_no_delta) + "' found; no more were expected");
  }
  // A second --no-delta finds delta already off from the first and is refused like any repeated
  // option.
  if (m_args.delta == Delta::off) {
    return usage_error("the argument '" + std::string(k_no_delta) +
                       "' cannot be used multiple times");
  }
  m_args.delta = Delta::off;
  return std::nullopt;
}

std::optional<CliExit> Parser::take(std::string_view option, std::string_view value) {
  // A repeat is refused before its value is looked at, so "--retries 3 --retries x" reports the
  // repetition, not the bad number.
  if (given(option)) {
    return usage_error("the argument '" + display(option) + "' cannot be used multiple times");
  }
  if (option == k_patcher) {
    if (value.empty()) {
      return usage_error("invalid value '' for '" + display(option) + "': a path is expected");
    }
    m_args.patcher = std::filesystem::path(std::string(value));
    return std::nullopt;
  }
  if (option == k_retries || option == k_retry_delay) {
    return take_count(option, value);
  }
  // What remains is --stall-timeout: whole seconds from 1 to a day, with the same full-consumption
  // check as take_count, so 0 is refused.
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

std::variant<UpdateArgs, CliExit> parse_update_args(std::span<const char* const> arguments) {
  // With no arguments at all there is no argv[0], so program_name gets nullptr alongside the
  // command's own name.
  Parser parser(
      tool::program_name(arguments.empty() ? nullptr : arguments.front(), k_command_name));
  return parser.parse(arguments);
}

} // namespace ombrel::update
