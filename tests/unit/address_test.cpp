#include <ombrel/core/address.hpp>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(RedactAddress, NeverShowsAPassword) {
  struct Case {
    std::string_view address;
    std::string_view shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/channels/live.json", "http://127.0.0.1:8080/channels/live.json"},
      {"https://user:secret@example.com/a", "https://user:***@example.com/a"},
      {"https://user@example.com/a", "https://user@example.com/a"},
      {"https://user:@example.com", "https://user:***@example.com"},
      {"https://user:p@ss:word@example.com/a", "https://user:***@example.com/a"},
      {"http://a@b:secret@example.com/", "http://a@b:***@example.com/"},
      {"http://example.com/path@x:y?next=http://u:p@h",
       "http://example.com/path@x:y?next=http://u:p@h"},
      {"user:secret@example.com/a", "user:***@example.com/a"},
      {"", ""},
      // A password may hold what ends the host part, so everything up to the
      // last "@" is hidden: an "@" later in the address hides more than the
      // password, never less.
      {"http://user:se#cret@127.0.0.1:9/", "http://user:***@127.0.0.1:9/"},
      {"http://user:se/cret@127.0.0.1:9/x", "http://user:***@127.0.0.1:9/x"},
      {"http://user:se?cret@127.0.0.1:9", "http://user:***@127.0.0.1:9"},
      {"http://user:#/?@:cret@h/channels/live.json", "http://user:***@h/channels/live.json"},
      {"https://user:p@ss:word@example.com/a@b", "https://user:***@b"},
      {"http://127.0.0.1:8080/a@b", "http://127.0.0.1:***@b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_address(c.address), c.shown) << c.address;
  }
}

TEST(AddressScheme, IsTheLowerCaseTextBeforeTheFirstColon) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> scheme;
  };
  const Case cases[] = {
      {"http://h/x", "http"},
      {"HTTPS://h/x", "https"},
      {"svn+ssh://h", "svn+ssh"},
      {"127.0.0.1:8080/x", {}},
      {"/channels/live.json", {}},
      {":x", {}},
      {"", {}},
      {"ht tp://h", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_scheme(c.text), c.scheme) << c.text;
  }
}

} // namespace
} // namespace ombrel
