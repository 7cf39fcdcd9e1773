#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {

// A failure as a chain of messages, outermost first. Each link owns its own
// text and at most one cause; context is added only on the error path, as a
// new outermost link whose cause is the error it wraps.
class Error {
public:
  explicit Error(std::string message) : m_message(std::move(message)) {}
  Error(std::string message, Error cause)
      : m_message(std::move(message)), m_cause(std::make_shared<const Error>(std::move(cause))) {}

  [[nodiscard]] const std::string& message() const noexcept { return m_message; }
  [[nodiscard]] const Error* cause() const noexcept { return m_cause.get(); }
  // The operating system's error number, on a link made by os_error(); for a
  // caller that treats one failure (a missing file, say) as a condition.
  [[nodiscard]] std::optional<int> os_error_number() const noexcept { return m_os_error_number; }

  // Wraps this error under a context message naming the operation and object.
  [[nodiscard]] Error context(std::string outer) && {
    return Error(std::move(outer), std::move(*this));
  }

  // Every link's message, outermost first.
  [[nodiscard]] std::vector<std::string> chain() const {
    std::vector<std::string> messages;
    for (const Error* link = this; link != nullptr; link = link->cause()) {
      messages.push_back(link->message());
    }
    return messages;
  }

  // The chain on one line, its messages joined by ": ", for a warning or a
  // report that lists one problem a line.
  [[nodiscard]] std::string one_line() const {
    std::string text = m_message;
    for (const Error* link = cause(); link != nullptr; link = link->cause()) {
      text += ": " + link->message();
    }
    return text;
  }

private:
  friend Error os_error(int error_number);

  std::string m_message;
  std::optional<int> m_os_error_number;
  // Links never change once built, so copies may share their causes.
  std::shared_ptr<const Error> m_cause;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A one-link failure, for `return fail("...");` in any Result-returning function.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The operating system's error as users see it everywhere in this tool:
// "No such file or directory (os error 2)".
[[nodiscard]] Error os_error(int error_number);
// os_error(errno), read at the call.
[[nodiscard]] Error last_os_error();

} // namespace ombrel

// Evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (nothing for Status).
#define OMBREL_TRY(expr)                                                                           \
  __extension__({                                                                                  \
    auto&& ombrel_try_result_ = (expr);                                                            \
    if (!ombrel_try_result_) {                                                                     \
      return std::unexpected(std::move(ombrel_try_result_).error());                               \
    }                                                                                              \
    std::move(ombrel_try_result_).value();                                                         \
  })

// As OMBREL_TRY, but wraps a failure under a context message; `message` is only
// evaluated on the error path.
#define OMBREL_TRY_CONTEXT(expr, message)                                                          \
  __extension__({                                                                                  \
    auto&& ombrel_try_result_ = (expr);                                                            \
    if (!ombrel_try_result_) {                                                                     \
      return std::unexpected(std::move(ombrel_try_result_).error().context(message));              \
    }                                                                                              \
    std::move(ombrel_try_result_).value();                                                         \
  })
