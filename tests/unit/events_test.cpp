#include <ombrel/update/events.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::events {
namespace {

std::string chain_text(const Error& error) {
  std::string text;
  for (const std::string& link : error.chain()) {
    text += (text.empty() ? "" : " / ") + link;
  }
  return text;
}

TEST(EventParse, EveryEventThePatcherPrints) {
  struct Case {
    std::string_view line;
    Event event;
  };
  const std::vector<Case> cases = {
      {R"({"line":"download big.pak","type":"message"})", Message{"download big.pak"}},
      {R"({"line":"ok       a\"b\\c\td\u0001/é","type":"message"})",
       Message{"ok       a\"b\\c\td\x01/\xc3\xa9"}},
      {R"({"checked":3,"path":"data/x.pak","total":4567,"type":"verify"})",
       Verify{3, "data/x.pak", 4567}},
      {R"({"app_id":"demo","changed_files":2,"channel":"live","total_bytes":18446744073709551615,)"
       R"("total_files":9,"type":"manifest","version":"1.2"})",
       Manifest{"demo", 2, "live", 18446744073709551615ULL, 9, "1.2"}},
      {R"({"path":"big.pak","sha256":"ab12","size":300000,"type":"file_start"})",
       FileStart{"big.pak", "ab12", 300000}},
      {R"({"file_downloaded":131072,"file_size":300000,"path":"big.pak","total_bytes":300010,)"
       R"("total_downloaded":131082,"type":"progress"})",
       Progress{131072, 300000, "big.pak", 300010, 131082}},
      {R"({"path":"big.pak","size":300000,"total_bytes":300010,"total_downloaded":300010,)"
       R"("type":"file_done"})",
       FileDone{"big.pak", 300000, 300010, 300010}},
      {R"({"changed_files":0,"channel":"beta","total_bytes":0,"type":"complete","version":"7"})",
       Complete{0, "beta", 0, "7"}},
      // A newer patcher may say more: unknown members and types are kept
      // out of the way, not refused.
      {R"({"eta":5,"line":"x","type":"message"})", Message{"x"}},
      {R"({"type":"error","why":"later"})", Unknown{"error"}},
      {R"(  {"type":"message","line":"keys in any order"} )", Message{"keys in any order"}},
  };
  for (const Case& c : cases) {
    const Result<Event> event = parse_event(c.line);
    ASSERT_TRUE(event) << c.line << ": " << chain_text(event.error());
    EXPECT_EQ(*event, c.event) << c.line;
  }
}

TEST(EventParse, MalformedLinesSayWhatIsWrong) {
  struct Case {
    std::string_view line;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"", "read event line / EOF while parsing a value at line 1 column 0"},
      {R"({"type":"message","line":"cut)",
       "read event line / EOF while parsing a string at line 1 column 29"},
      {R"(["message"])", "event line is not a JSON object"},
      {R"({"line":"x"})", "event line has no string member 'type'"},
      {R"({"type":7})", "event line has no string member 'type'"},
      {R"({"type":"message"})", "'message' event lacks member 'line'"},
      {R"({"checked":1,"path":"a","type":"verify"})", "'verify' event lacks member 'total'"},
      // A member read before the failing one owns heap memory that must be released.
      {R"({"checked":1,"path":"a path too long for any small-string buffer","type":"verify"})",
       "'verify' event lacks member 'total'"},
      {R"({"checked":-1,"path":"a","total":2,"type":"verify"})",
       "member 'checked' of a 'verify' event is not an unsigned integer"},
      {R"({"checked":1.0,"path":"a","total":2,"type":"verify"})",
       "member 'checked' of a 'verify' event is not an unsigned integer"},
      {R"({"path":7,"sha256":"ab","size":1,"type":"file_start"})",
       "member 'path' of a 'file_start' event is not a string"},
      {R"({"file_downloaded":1,"file_size":"2","path":"a","total_bytes":2,)"
       R"("total_downloaded":1,"type":"progress"})",
       "member 'file_size' of a 'progress' event is not an unsigned integer"},
  };
  for (const Case& c : cases) {
    const Result<Event> event = parse_event(c.line);
    ASSERT_FALSE(event) << c.line;
    EXPECT_EQ(chain_text(event.error()), c.error) << c.line;
  }
}

TEST(EventReader, LinesSplitAnywhereComeOutWhole) {
  const std::string stream = R"({"line":"download a","type":"message"})"
                             "\n"
                             R"({"path":"a","sha256":"ff","size":5,"type":"file_start"})"
                             "\n";
  const std::vector<Event> expected = {Message{"download a"}, FileStart{"a", "ff", 5}};
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    EventReader reader;
    std::vector<Event> events;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece)));
      while (auto event = reader.next()) {
        ASSERT_TRUE(*event) << chain_text(event->error());
        events.push_back(**event);
      }
    }
    EXPECT_EQ(events, expected) << "pieces of " << piece;
    EXPECT_FALSE(reader.has_partial_line());
  }
}

TEST(EventReader, ABadLineIsReportedAndTheNextStillRead) {
  EventReader reader;
  ASSERT_TRUE(reader.feed("not json\n{\"line\":\"x\",\"type\":\"message\"}\n{\"line\":"));
  const auto bad = reader.next();
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(*bad);
  const auto good = reader.next();
  ASSERT_TRUE(good.has_value() && *good);
  EXPECT_EQ(**good, Event(Message{"x"}));
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_TRUE(reader.has_partial_line());
}

TEST(EventReader, ALineLongerThanItsBoundIsRefusedBeforeItEnds) {
  struct Case {
    std::vector<std::string_view> pieces;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"0123456789abcdef\n"}, false},
      {{"0123456789", "abcdef", "\n"}, false},
      {{"0123456789abcdef0"}, true},
      {{"0123456789", "abcdef", "0"}, true},
      {{"0123456789abcdef0\n"}, true},
      // Many lines within the bound, however many arrive at once.
      {{"0123456789abcdef\n0123456789abcdef\n01234567", "89abcdef\n"}, false},
  };
  for (const Case& c : cases) {
    EventReader reader(16);
    Status fed;
    for (const std::string_view piece : c.pieces) {
      fed = reader.feed(piece);
      if (!fed) {
        break;
      }
    }
    EXPECT_EQ(!fed, c.refused) << c.pieces.front();
    if (!fed) {
      EXPECT_EQ(chain_text(fed.error()), "an event line is longer than 16 bytes");
      // Nothing more is taken once the stream has gone wrong.
      EXPECT_FALSE(reader.feed("\n"));
      EXPECT_EQ(reader.next_line(), std::nullopt);
    }
  }
  EXPECT_EQ(k_longest_event_line, std::size_t{1024} * 1024);
}

TEST(EventReader, RawLinesComeWithoutTheirLineFeed) {
  EventReader reader;
  ASSERT_TRUE(reader.feed("{\"type\":\"a\"}\n\n{\"type\":\"b\"}"));
  EXPECT_EQ(reader.next_line(), "{\"type\":\"a\"}");
  EXPECT_EQ(reader.next_line(), "");
  EXPECT_EQ(reader.next_line(), std::nullopt);
  ASSERT_TRUE(reader.feed("\n"));
  EXPECT_EQ(reader.next_line(), "{\"type\":\"b\"}");
}

} // namespace
} // namespace ombrel::events
