/*
 * Turns the argument list into Args or into a CliExit that carries the help screen or a usage
 * error. Parser reads the arguments once. A valued option written without "=" waits in m_pending
 * until the next bare argument supplies its value, or until the next option or the end of the list
 * forces it to be acted on. react is the one place where an option is checked and recorded. After
 * the loop, parse resolves anything still pending, fills the key from the environment, checks that
 * the required options are present and builds Args. The first help request or error returns at
 * once through OMBREL_TRY.
 */
#include <ombrel/patcher_cli/parse_args.hpp>

#include <ombrel/patcher_cli/options.hpp>

#include <ombrel/core/address.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/utf8.hpp>

#include <algorithm>
#include <cctype>
#include <expected>
#include <utility>
#include <vector>

namespace ombrel {
namespace {

using cli::k_options;
using cli::Option;
using cli::UsageError;
using cli::ValueKind;
using tool::CliExit;

// Only options from the command line can be missing their value; the environment always supplies
// one.
enum class Source { command_line, environment };

// An argument as a usage error may show it: an address with a password in it
// (a launcher that lost an option's name before the server's address, say)
// shows "***" in its place, as every other message does.
std::string shown_argument(std::string_view argument) {
  const std::string text = utf8_lossy(argument);
  const std::size_t separator = text.find("://");
  if (separator == std::string::npos) {
    return text;
  }
  std::size_t scheme = separator;
  while (scheme > 0 &&
         (std::isalnum(static_cast<unsigned char>(text[scheme - 1])) != 0 ||
          text[scheme - 1] == '+' || text[scheme - 1] == '-' || text[scheme - 1] == '.')) {
    --scheme;
  }
  return text.substr(0, scheme) + redact_address(std::string_view(text).substr(scheme));
}

// Parsing stops at the first help request or usage error; both travel up as
// the error side so that OMBREL_TRY can carry them.
template <class T = void>
using Parsed = std::expected<T, CliExit>;

class Parser {
public:
  // m_environment_key is a reference, so the caller's optional must outlive the Parser.
  Parser(std::string program, const std::optional<std::string>& environment_key)
      : m_program(std::move(program)), m_environment_key(environment_key) {}

  Parsed<Args> parse(std::span<const char* const> arguments);

private:
  // A valued option whose value is still to be checked and stored: it is
  // taken when the next option is acted on, or at the end.
  struct Pending {
    Option option;
    // This stays empty while the option is still waiting for the next argument.
    std::optional<std::string> value;
  };

  Parsed<> parse_long(std::string_view argument);
  Parsed<> parse_short(std::string_view argument);
  Parsed<> react(Option option, std::optional<std::string> value, Source source);
  Parsed<> resolve_pending();
  Parsed<> fill_from_environment();
  Parsed<> check_required() const;
  Args take_args();

  // A pending option that already has its value is no longer waiting; it is only waiting to be
  // acted on.
  [[nodiscard]] bool awaiting_value() const { return m_pending && !m_pending->value; }
  [[nodiscard]] bool present(Option option) const {
    return std::find(m_present.begin(), m_present.end(), option) != m_present.end();
  }
  [[nodiscard]] std::unexpected<CliExit> help() const {
    return std::unexpected(
        CliExit{.status = 0, .text = cli::render_help(m_program, m_environment_key)});
  }
  [[nodiscard]] static std::unexpected<CliExit> usage_error(UsageError error) {
    return std::unexpected(CliExit{.status = 2, .text = cli::render_usage_error(error)});
  }
  [[nodiscard]] std::unexpected<CliExit> unexpected_argument(std::string_view shown) const {
    return usage_error({.message = "unexpected argument '" + std::string(shown) + "' found",
                        .similar = std::nullopt,
                        .usage = cli::full_usage(m_program)});
  }

  std::string m_program;
  const std::optional<std::string>& m_environment_key;
  std::optional<Pending> m_pending;
  // Options given so far (the environment's key included), first seen first.
  std::vector<Option> m_present;
  // Indexed by Option. Flags and help never store anything here; their presence is recorded only
  // in m_present.
  std::array<std::optional<std::string>, cli::k_option_count> m_values;
};

Parsed<Args> Parser::parse(std::span<const char* const> arguments) {
  bool options_ended = false;
  // Starts at 1 to skip the program path.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!options_ended) {
      // The patcher takes no positional arguments, so every argument after "--" is reported as
      // unexpected.
      if (argument == "--") {
        options_ended = true;
        continue;
      }
      if (argument.starts_with("--")) {
        OMBREL_TRY(parse_long(argument));
        continue;
      }
      // A lone "-" is not an option: it can only be a pending option's value, or else it is
      // rejected. A value that starts with '-' must be joined with "=".
      if (argument.starts_with('-') && argument.size() > 1) {
        OMBREL_TRY(parse_short(argument));
        continue;
      }
      // A bare word is accepted only as the value of a pending option, so in "--server a b" the
      // word "b" is rejected.
      if (awaiting_value()) {
        m_pending->value = std::string(argument);
        continue;
      }
    }
    return unexpected_argument(shown_argument(argument));
  }
  // The pending option is resolved first, so a trailing "--server" reports its missing value. The
  // environment is read after the command line, so a key given on the command line wins and is not
  // reported as a duplicate.
  OMBREL_TRY(resolve_pending());
  OMBREL_TRY(fill_from_environment());
  OMBREL_TRY(check_required());
  return take_args();
}

// Errors show the argument as typed, "=" and value included.
Parsed<> Parser::parse_long(std::string_view argument) {
  // The name is split off at the first "=", so "--server=a=b" gives the name "server" and the
  // value "a=b".
  const std::string_view body = argument.substr(2);
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  std::optional<std::string> joined;
  if (equals != std::string_view::npos) {
    joined = std::string(body.substr(equals + 1));
  }

  const std::optional<Option> option = cli::find_long_option(name);
  if (!option) {
    // The option before it still counts as given when its value was fine.
    [[maybe_unused]] const auto ignored = resolve_pending();
    std::vector<Option> used = m_present;
    const std::optional<Option> similar = cli::similar_long_option(utf8_lossy(name));
    // The suggested option is added to the usage line only when it has not already been given.
    if (similar && !present(*similar)) {
      used.push_back(*similar);
    }
    return usage_error(
        {.message = "unexpected argument '" + shown_argument(argument) + "' found",
         .similar = similar,
         .usage = used.empty() ? cli::full_usage(m_program) : cli::usage_with(m_program, used)});
  }

  if (k_options[*option].takes_value()) {
    if (joined) {
      return react(*option, std::move(joined), Source::command_line);
    }
    // A new valued option forces a decision on the one before it: in "--server --channel x",
    // "--server" fails because it has no value.
    OMBREL_TRY(resolve_pending());
    m_pending = Pending{.option = *option, .value = std::nullopt};
    return {};
  }
  // A flag written with "=", such as "--prune=yes", is rejected; the usage line lists the options
  // given so far and then the flag.
  if (joined) {
    std::vector<Option> used;
    std::copy_if(m_present.begin(), m_present.end(), std::back_inserter(used), [](Option given) {
      return given != cli::k_install_dir && given != cli::k_server;
    });
    used.push_back(*option);
    return usage_error({.message = "unexpected value '" + shown_argument(*joined) + "' for '" +
                                   cli::option_display(*option) + "' found; no more were expected",
                        .similar = std::nullopt,
                        .usage = cli::usage_with(m_program, used)});
  }
  return react(*option, std::nullopt, Source::command_line);
}

// The only short option is -h, so the first letter decides: "h" asks for help
// and anything else makes the whole argument unknown.
Parsed<> Parser::parse_short(std::string_view argument) {
  // The caller has already checked that the argument has at least two bytes. "-hx" also asks for
  // help.
  if (argument[1] == 'h') {
    return react(cli::k_help, std::nullopt, Source::command_line);
  }
  return unexpected_argument(shown_argument(argument));
}

Parsed<> Parser::react(Option option, std::optional<std::string> value, Source source) {
  // The pending option is always acted on first, so options are recorded in command-line order.
  OMBREL_TRY(resolve_pending());
  const cli::OptionSpec& spec = k_options[option];
  // Help returns before any other check, so it wins over errors in later arguments but not over
  // errors already found.
  if (spec.kind == ValueKind::help) {
    return help();
  }
  // On the command line a missing value arises only when a pending option's value never came.
  if (source == Source::command_line && spec.takes_value() && !value) {
    return usage_error({.message = "a value is required for '" + cli::option_display(option) +
                                   "' but none was supplied",
                        .similar = std::nullopt,
                        .usage = cli::full_usage(m_program)});
  }
  // A second occurrence is an error even when the value is the same.
  if (present(option)) {
    std::erase(m_present, option);
    return usage_error({.message = "the argument '" + cli::option_display(option) +
                                   "' cannot be used multiple times",
                        .similar = std::nullopt,
                        .usage = cli::full_usage(m_program)});
  }
  m_present.push_back(option);
  // Only text values must be valid UTF-8; paths may hold any bytes. Because an environment key
  // also passes through here, an invalid one is reported as a usage error.
  if (spec.kind == ValueKind::text && !is_valid_utf8(*value)) {
    return usage_error({.message = "invalid UTF-8 was detected in one or more arguments",
                        .similar = std::nullopt,
                        .usage = cli::full_usage(m_program)});
  }
  m_values[option] = std::move(value);
  return {};
}

Parsed<> Parser::resolve_pending() {
  if (!m_pending) {
    return {};
  }
  // The pending option is cleared before react is called, because react calls resolve_pending
  // itself and would otherwise act on the same option again.
  Pending pending = std::move(*m_pending);
  m_pending.reset();
  return react(pending.option, std::move(pending.value), Source::command_line);
}

Parsed<> Parser::fill_from_environment() {
  // The environment key is used only when the command line gave none.
  if (present(cli::k_trusted_public_key) || !m_environment_key) {
    return {};
  }
  return react(cli::k_trusted_public_key, *m_environment_key, Source::environment);
}

// Each missing required option is added to both the message and `used`, in k_required order; equal
// sizes afterward mean none was missing.
Parsed<> Parser::check_required() const {
  std::string message = "the following required arguments were not provided:";
  std::vector<Option> used = m_present;
  for (const Option option : cli::k_required) {
    if (!present(option)) {
      message += "\n  " + cli::option_display(option);
      used.push_back(option);
    }
  }
  if (used.size() == m_present.size()) {
    return {};
  }
  return usage_error({.message = std::move(message),
                      .similar = std::nullopt,
                      .usage = cli::usage_with(m_program, used)});
}

// Dereferences the install directory and server unchecked, which is sound only after
// check_required has passed; channel falls back to k_default_channel.
Args Parser::take_args() {
  Args args;
  args.install_dir = std::filesystem::path(std::move(*m_values[cli::k_install_dir]));
  args.server = std::move(*m_values[cli::k_server]);
  args.channel = m_values[cli::k_channel].value_or(std::string(cli::k_default_channel));
  args.trusted_public_key = std::move(m_values[cli::k_trusted_public_key]);
  args.prune = present(cli::k_prune);
  args.json_progress = present(cli::k_json_progress);
  if (m_values[cli::k_state_dir]) {
    args.state_dir = std::filesystem::path(std::move(*m_values[cli::k_state_dir]));
  }
  return args;
}

} // namespace

std::variant<Args, tool::CliExit> parse_args(std::span<const char* const> arguments,
                                             const std::optional<std::string>& environment_key) {
  // With an empty list, a null pointer is passed along with k_command_name.
  Parser parser(
      tool::program_name(arguments.empty() ? nullptr : arguments.front(), cli::k_command_name),
      environment_key);
  Parsed<Args> parsed = parser.parse(arguments);
  if (!parsed) {
    // A help request or usage error becomes the CliExit alternative.
    return std::move(parsed).error();
  }
  return std::move(parsed).value();
}

} // namespace ombrel
