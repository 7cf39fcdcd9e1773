/*
 * Tests the event line parser, the streaming EventReader, the JSON writer and the worded message
 * facts. parse_event turns one line into a ParsedLine holding either an Event or a ReadError,
 * whose chain of links the helpers join for comparison; json_line writes the other direction for
 * ombrel-update's own events. EventReader buffers fed bytes, hands out whole lines through next()
 * or next_line(), and stops taking input once a line outgrows its bound. message_text,
 * read_message and labelled turn facts into text lines and back, so a line with a fact must word
 * back to itself byte for byte.
 */
#include <ombrel/events/read.hpp>
#include <ombrel/events/write.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::events {
namespace {

// Joins the links in chain order with " / " between them, so a two-link error reads "read event
// line / EOF while parsing ..."; an empty chain gives an empty string.
std::string chain_text(const ReadError& error) {
  std::string text;
  for (const std::string& link : error.chain) {
    text += (text.empty() ? "" : " / ") + link;
  }
  return text;
}

// The event, or a failure naming the line and why it is not one.
testing::AssertionResult is_event(const ParsedLine& parsed, std::string_view line) {
  // Any Event alternative counts as success without checking its kind; only a ReadError fails, and
  // its message names the line and the joined chain so a rejected case explains itself.
  if (const auto* error = std::get_if<ReadError>(&parsed)) {
    return testing::AssertionFailure() << line << ": " << chain_text(*error);
  }
  return testing::AssertionSuccess();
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
      {R"({"fetched_bytes":9,"path":"big.pak","reused_bytes":300000,"type":"delta_file"})",
       DeltaFile{9, "big.pak", 300000}},
      // A newer patcher may say more: unknown members and types are kept
      // out of the way, not refused.
      {R"({"eta":5,"line":"x","type":"message"})", Message{"x"}},
      {R"({"type":"checkpoint","why":"later"})", Unknown{"checkpoint"}},
      {R"(  {"type":"message","line":"keys in any order"} )", Message{"keys in any order"}},
  };
  for (const Case& c : cases) {
    const ParsedLine parsed = parse_event(c.line);
    // ASSERT ends the test on a non-event, so the std::get below never meets a ReadError.
    ASSERT_TRUE(is_event(parsed, c.line));
    EXPECT_EQ(std::get<Event>(parsed), c.event) << c.line;
  }
}

// ombrel-update's own events are written and read by the same table: each
// line is exactly what json_line() writes, and reads back to the event.
TEST(EventParse, EveryEventOmbrelUpdatePrintsGoesThereAndBack) {
  struct Case {
    std::string_view line;
    Event event;
  };
  // These lines are byte for byte what json_line writes: keys in sorted order, no spaces. A Stall
  // with an empty path still writes the member.
  const std::vector<Case> cases = {
      {R"({"retries":5,"type":"update_start","version":2})", UpdateStart{5, 2}},
      {R"({"attempt":2,"type":"attempt"})", Attempt{2}},
      {R"({"offset":40000000,"path":"data/x.pak","size":90000000,"type":"resume"})",
       Resume{40000000, "data/x.pak", 90000000}},
      {R"({"done_bytes":3,"fetched_bytes":2,"resumed_bytes":1,"total_bytes":0,"type":"fetched"})",
       Fetched{3, 2, 1, 0}},
      {R"({"path":"","seconds":5,"type":"stall"})", Stall{"", 5}},
      {R"({"seconds":12,"type":"stall_end"})", StallEnd{12}},
      {R"({"done_bytes":7,"fetched_bytes":5,"idle_ms":2250,"stage":"downloading",)"
       R"("total_bytes":9,"type":"heartbeat"})",
       Heartbeat{7, 5, 2250, "downloading", 9}},
      {R"({"attempt":1,"delay_ms":2000,"kind":"network","message":"download x","type":"retry"})",
       Retry{1, 2000, "network", "download x"}},
      {R"({"causes":["a","b\nc"],"kind":"disk_full","message":"write p","path":"p",)"
       R"("resumable":true,"type":"error"})",
       RunError{{"a", "b\nc"}, "disk_full", "write p", "p", true}},
      // Without a path, the member is left out.
      {R"({"causes":[],"kind":"locked","message":"m","resumable":false,"type":"error"})",
       RunError{{}, "locked", "m", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    // Writing must give exactly the line plus one "\n", and reading that same line must give back
    // the event, so both directions agree.
    EXPECT_EQ(json_line(c.event), std::string(c.line) + "\n");
    const ParsedLine parsed = parse_event(c.line);
    ASSERT_TRUE(is_event(parsed, c.line));
    EXPECT_EQ(std::get<Event>(parsed), c.event) << c.line;
  }
}

TEST(EventParse, MalformedLinesSayWhatIsWrong) {
  struct Case {
    std::string_view line;
    std::string_view error;
  };
  // Syntax errors get an outer "read event line" link over the parser's own message with its
  // position; for the cut line the column is 29, its full length. Structural errors are one link.
  // A non-string type counts as a missing one, -1 and 1.0 both fail as unsigned integers, and a
  // null path is refused rather than taken as absent.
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
      {R"({"causes":[],"kind":"k","message":"m","resumable":1,"type":"error"})",
       "member 'resumable' of a 'error' event is not true or false"},
      {R"({"causes":["a",2],"kind":"k","message":"m","resumable":true,"type":"error"})",
       "member 'causes' of a 'error' event is not an array of strings"},
      {R"({"causes":[],"kind":"k","message":"m","path":null,"resumable":true,"type":"error"})",
       "member 'path' of a 'error' event is not a string"},
  };
  for (const Case& c : cases) {
    const ParsedLine parsed = parse_event(c.line);
    // ASSERT_FALSE ends the test unless the result is a ReadError, so the std::get below cannot
    // throw.
    ASSERT_FALSE(is_event(parsed, c.line));
    EXPECT_EQ(chain_text(std::get<ReadError>(parsed)), c.error) << c.line;
  }
}

// The same two-line stream is fed in 1-byte pieces, 7-byte pieces and whole; next() is drained
// after every feed, so each event comes out as soon as its line feed arrives, and nothing is left
// over because the stream ends with "\n".
TEST(EventReader, LinesSplitAnywhereComeOutWhole) {
  const std::string stream = R"({"line":"download a","type":"message"})"
                             "\n"
                             R"({"path":"a","sha256":"ff","size":5,"type":"file_start"})"
                             "\n";
  const std::vector<Event> expected = {Message{"download a"}, FileStart{"a", "ff", 5}};
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    EventReader reader;
    std::vector<Event> events;
    // substr clamps its count at the end, so the last piece may be shorter than the others.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_EQ(reader.feed(std::string_view(stream).substr(at, piece)), std::nullopt);
      while (auto parsed = reader.next()) {
        ASSERT_TRUE(is_event(*parsed, "a line"));
        events.push_back(std::get<Event>(*parsed));
      }
    }
    EXPECT_EQ(events, expected) << "pieces of " << piece;
    EXPECT_FALSE(reader.has_partial_line());
  }
}

// One feed carries a bad line, a good line and an unfinished tail. The bad line surfaces as a
// ReadError from next(), not from feed(), and does not block the next line; the tail stays
// buffered, so next() gives nothing and a partial line remains.
TEST(EventReader, ABadLineIsReportedAndTheNextStillRead) {
  EventReader reader;
  ASSERT_EQ(reader.feed("not json\n{\"line\":\"x\",\"type\":\"message\"}\n{\"line\":"),
            std::nullopt);
  const auto bad = reader.next();
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(is_event(*bad, "not json"));
  const auto good = reader.next();
  ASSERT_TRUE(good.has_value() && is_event(*good, "x"));
  EXPECT_EQ(std::get<Event>(*good), Event(Message{"x"}));
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_TRUE(reader.has_partial_line());
}

// The bound counts the bytes of one line without its line feed: 16 bytes then "\n" pass, while a
// 17th byte is refused at once, with no line feed needed and even when the bytes arrive as
// "0123456789" + "abcdef" + "0".
TEST(EventReader, ALineLongerThanItsBoundIsRefusedBeforeItEnds) {
  struct Case {
    std::vector<std::string_view> pieces;
    bool refused;
  };
  // The last case feeds 42 bytes at once and is still accepted, because the bound holds per line,
  // not per feed or per buffer: each of its three lines has 16 bytes.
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
    std::optional<ReadError> refused;
    for (const std::string_view piece : c.pieces) {
      refused = reader.feed(piece);
      if (refused) {
        break;
      }
    }
    // The first piece is printed only to tell the cases apart in a failure.
    EXPECT_EQ(refused.has_value(), c.refused) << c.pieces.front();
    if (refused) {
      EXPECT_EQ(chain_text(*refused), "an event line is longer than 16 bytes");
      // Nothing more is taken once the stream has gone wrong.
      EXPECT_TRUE(reader.feed("\n").has_value());
      EXPECT_EQ(reader.next_line(), std::nullopt);
    }
  }
  // The named bound is pinned at 1 MiB, 1,048,576 bytes.
  EXPECT_EQ(k_longest_event_line, std::size_t{1024} * 1024);
}

// next_line gives raw text without parsing and without its "\n"; an empty line comes back as ""
// instead of being skipped, and the unterminated "b" line is held until the later feed brings its
// line feed.
TEST(EventReader, RawLinesComeWithoutTheirLineFeed) {
  EventReader reader;
  ASSERT_EQ(reader.feed("{\"type\":\"a\"}\n\n{\"type\":\"b\"}"), std::nullopt);
  EXPECT_EQ(reader.next_line(), "{\"type\":\"a\"}");
  EXPECT_EQ(reader.next_line(), "");
  EXPECT_EQ(reader.next_line(), std::nullopt);
  ASSERT_EQ(reader.feed("\n"), std::nullopt);
  EXPECT_EQ(reader.next_line(), "{\"type\":\"b\"}");
}

// Labels shorter than nine characters are padded with spaces to nine columns before the text ("ok"
// plus 7 spaces, "download" plus 1); a label of nine or more still gets a single space.
TEST(EventMessage, LabelsFillNineColumns) {
  EXPECT_EQ(labelled("ok", "bin/game"), "ok       bin/game");
  EXPECT_EQ(labelled("download", "bin/game"), "download bin/game");
  EXPECT_EQ(labelled("resume", "x"), "resume   x");
  EXPECT_EQ(labelled("prune", "x"), "prune    x");
  EXPECT_EQ(labelled("longer-label", "x"), "longer-label x");
}

// For every fact, message_text words it, read_message reads that line back into the same fact, and
// the numbers reach the uint64 maximum without loss.
TEST(EventMessage, EveryFactIsWordedAndReadBack) {
  struct Case {
    MessageFact fact;
    std::string_view line;
    bool warning;
  };
  constexpr std::uint64_t k_most = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {ManifestUnsigned{}, "warning: manifest is unsigned", true},
      {SignatureUnchecked{}, "warning: manifest is signed but no trusted public key was provided",
       true},
      {ManifestVerified{"beta"}, "verified signed manifest for channel 'beta'", false},
      {ManifestVerified{"it's"}, "verified signed manifest for channel 'it's'", false},
      {FileMatches{"bin/game"}, "ok       bin/game", false},
      // A path may look like any other line; its label decides.
      {FileMatches{"downloaded 5 bytes (5 this run)"}, "ok       downloaded 5 bytes (5 this run)",
       false},
      {DownloadStarted{"big.pak"}, "download big.pak", false},
      {DownloadStarted{" spaced\tname"}, "download  spaced\tname", false},
      {PartComplete{7}, "resume   already have 7 bytes", false},
      {PartComplete{k_most}, "resume   already have 18446744073709551615 bytes", false},
      {RangeIgnored{}, "resume   server ignored Range; restarting download", false},
      {TransferDone{300000, 1000}, "downloaded 300000 bytes (1000 this run)", false},
      {TransferDone{0, 0}, "downloaded 0 bytes (0 this run)", false},
      {TransferDone{k_most, k_most},
       "downloaded 18446744073709551615 bytes (18446744073709551615 this run)", false},
      {Pruning{"old/data.pak"}, "prune    old/data.pak", false},
      {Patched{"live", "1.2", 2}, "patched 'live' to version '1.2' (2 changed files)", false},
      {Patched{"live", "1.2", 0}, "patched 'live' to version '1.2' (0 changed files)", false},
      // Only digits follow the last "' (", whatever the version holds.
      {Patched{"live", "1' (2", 1}, "patched 'live' to version '1' (2' (1 changed files)", false},
      {Patched{"a", "b' to version 'c", 1},
       "patched 'a' to version 'b' to version 'c' (1 changed files)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_text(c.fact), c.line);
    EXPECT_EQ(read_message(c.line), std::optional<MessageFact>(c.fact)) << c.line;
    EXPECT_EQ(is_warning(c.fact), c.warning) << c.line;
    // The warning flag must match the line's label, so a reader holding only the text tells
    // warnings apart the same way as one holding the fact.
    EXPECT_EQ(c.line.starts_with(k_warning_label), c.warning) << c.line;
  }
}

// Near misses of the lines above carry no fact: nothing a reader takes from
// them could be worded back into the same line.
TEST(EventMessage, LinesItDoesNotWordCarryNoFact) {
  // Each near miss differs from a worded line by one detail: a trailing character, padding one
  // column short, a tab for spaces, a missing number, a leading zero or sign, a value one past the
  // uint64 maximum, or a singular noun. A leading zero is refused since 05 would be worded back as
  // 5.
  const std::vector<std::string_view> lines = {
      "",
      "some line a newer patcher prints",
      "warning: manifest is unsigned!",
      "warning: something else",
      "verified signed manifest for channel 'beta",
      "verified signed manifest for channel '",
      "ok      eight-columns",
      "download\ttab",
      "downloaded",
      "downloaded 5 bytes (x this run)",
      "downloaded 5 bytes ( this run)",
      "downloaded  bytes (5 this run)",
      "downloaded 05 bytes (5 this run)",
      "downloaded +5 bytes (5 this run)",
      "downloaded -5 bytes (5 this run)",
      "downloaded 18446744073709551616 bytes (1 this run)",
      "downloaded 5 bytes (5 this run) ",
      "downloaded 5 bytes, 5 this run)",
      "resume   already have  bytes",
      "resume   already have 7 byte",
      "resume   already have 007 bytes",
      "resume   something new",
      "patched 'live' to version '1.2' (two changed files)",
      "patched 'live' to version '1.2' ( changed files)",
      "patched 'live' (2 changed files)",
      "patched 'live' to version '1.2' (2 changed file)",
  };
  for (const std::string_view line : lines) {
    EXPECT_EQ(read_message(line), std::nullopt) << line;
  }
}

// A channel holding the words that part it from the version cannot be told
// from a version holding them; either way the fact words the same line.
TEST(EventMessage, AnAmbiguousPatchedLineWordsTheSameLine) {
  // The channel here holds the words that part it from the version, and the reader splits at their
  // first occurrence, giving channel "a"; the fact it reads is different yet words the identical
  // line.
  const std::string line = message_text(Patched{"a' to version 'b", "c", 1});
  EXPECT_EQ(line, "patched 'a' to version 'b' to version 'c' (1 changed files)");
  const std::optional<MessageFact> fact = read_message(line);
  ASSERT_TRUE(fact.has_value());
  EXPECT_EQ(*fact, MessageFact(Patched{"a", "b' to version 'c", 1}));
  EXPECT_EQ(message_text(*fact), line);
}

// A Message built from a fact words its line, one built from a line reads its fact, and fact_if
// gives a pointer only when the held fact is that alternative; a line with no wording keeps no
// fact.
TEST(EventMessage, AMessageBuiltEitherWayAgrees) {
  const Message from_fact(FileMatches{"bin/game"});
  EXPECT_EQ(from_fact.line(), "ok       bin/game");
  const Message from_line(std::string("ok       bin/game"));
  EXPECT_EQ(from_line.fact(), std::optional<MessageFact>(FileMatches{"bin/game"}));
  EXPECT_NE(from_line.fact_if<FileMatches>(), nullptr);
  EXPECT_EQ(from_line.fact_if<Pruning>(), nullptr);
  EXPECT_EQ(Message(std::string("a newer line")).fact(), std::nullopt);
}

} // namespace
} // namespace ombrel::events
