#include <ombrel/tool/report.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel {
namespace {

using tool::render_report;

// A chain from its messages, outermost first.
Error chain_of(std::vector<std::string> messages) {
  Error error(std::move(messages.back()));
  messages.pop_back();
  while (!messages.empty()) {
    error = std::move(error).context(std::move(messages.back()));
    messages.pop_back();
  }
  return error;
}

TEST(Report, Layout) {
  struct Case {
    std::vector<std::string> chain;
    std::string_view report;
  };
  const std::vector<Case> cases = {
      {{"channel 'live' is unsigned, but a trusted public key was provided"},
       "Error: channel 'live' is unsigned, but a trusted public key was provided\n"},
      {{"create /opt/game", "Permission denied (os error 13)"},
       "Error: create /opt/game\n\nCaused by:\n    Permission denied (os error 13)\n"},
      {{"download http://h/blobs/ab", "request failed", "Connection refused (os error 111)"},
       "Error: download http://h/blobs/ab\n\nCaused by:\n"
       "    0: request failed\n"
       "    1: Connection refused (os error 111)\n"},
      // Continuation lines line up with the first line's text, empty ones too.
      {{"outer", "first\nsecond\n\nfourth"},
       "Error: outer\n\nCaused by:\n    first\n    second\n    \n    fourth\n"},
      {{"outer", "middle", "first\nsecond"},
       "Error: outer\n\nCaused by:\n    0: middle\n    1: first\n       second\n"},
      // The outermost message is not indented.
      {{"line one\nline two"}, "Error: line one\nline two\n"},
      {{"a", "b\n"}, "Error: a\n\nCaused by:\n    b\n    \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_report(chain_of(c.chain)), c.report) << c.chain.front();
  }
}

TEST(Report, NumbersStayRightAlignedPastNine) {
  std::vector<std::string> chain{"outer"};
  for (int i = 0; i < 11; ++i) {
    chain.push_back("cause " + std::to_string(i));
  }
  const std::string report = render_report(chain_of(chain));
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
}

} // namespace
} // namespace ombrel
