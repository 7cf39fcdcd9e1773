/*
 * Drives download_manifest_document with a ScriptedFetcher that replays one canned answer and
 * records each request as an address plus a second optional value. The first test checks how the
 * channel address is built from server and channel, and that the body comes back byte for byte.
 * The second checks the exact error chain for a refused request, each listed status other than
 * 200, and a body cut off mid-read. In both tests, credentials in the server reach the fetcher
 * unchanged but appear as *** in messages.
 */
#include "scripted_fetcher.hpp"

#include <ombrel/patcher/manifest_download.hpp>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using Strings = std::vector<std::string>;
using test::answer;
using test::cut_off;
using test::refused;
using test::ScriptedFetcher;

// The body that every scripted 200 answer serves; the first test compares the returned bytes
// against this same constant.
constexpr std::string_view k_document = R"({"manifest":{"schema":1}})";

// Reinterprets the bytes as chars so they compare directly with the string_view constant; no
// decoding is done.
std::string as_text(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(ManifestDownload, DocumentIsTheWholeBodyOfTheChannelAddress) {
  struct Case {
    std::string_view server;
    std::string_view channel;
    std::string_view requested;
  };
  const Case cases[] = {
      {"http://h:1", "live", "http://h:1/channels/live.json"},
      {"http://h:1/mirror", "live", "http://h:1/mirror/channels/live.json"},
      {"http://h:1", "beta/x", "http://h:1/channels/beta/x.json"},
      // Credentials go to the client as given; only messages hide them.
      {"http://user:secret@h:1", "live", "http://user:secret@h:1/channels/live.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // A fresh fetcher per case, so requests holds only this case's call.
    ScriptedFetcher fetcher(answer(200, std::string(k_document)));
    const auto document = download_manifest_document(fetcher, c.server, c.channel);
    ASSERT_TRUE(document) << document.error().message();
    EXPECT_EQ(as_text(*document), k_document);
    ASSERT_EQ(fetcher.requests.size(), 1U);
    EXPECT_EQ(fetcher.requests[0].first, c.requested);
    EXPECT_EQ(fetcher.requests[0].second, std::nullopt);
  }
}

TEST(ManifestDownload, FailuresNameTheAddressAsked) {
  const std::string address = "http://h:1/channels/live.json";
  struct Case {
    std::string_view name;
    std::string_view server;
    test::Answer answered;
    Strings error;
  };
  // A refused request gets a "download <address>" context above the client's message, a bad status
  // gives one message naming the address, and a broken body passes only the reader's error. The
  // 206 case fails even with a full body, so a body alone is not enough.
  const Case cases[] = {
      {"refused",
       "http://h:1",
       refused("the client's error"),
       {"download " + address, "the client's error"}},
      {"refused with credentials",
       "http://user:secret@h:1",
       refused("the client's error"),
       {"download http://user:***@h:1/channels/live.json", "the client's error"}},
      {"204", "http://h:1", answer(204), {address + " returned HTTP 204"}},
      {"206", "http://h:1", answer(206, std::string(k_document)), {address + " returned HTTP 206"}},
      {"300", "http://h:1", answer(300), {address + " returned HTTP 300"}},
      {"304", "http://h:1", answer(304), {address + " returned HTTP 304"}},
      // A 399 at the end of redirects is reported under the address asked
      // for, not the one that gave it.
      {"399", "http://h:1", answer(399), {address + " returned HTTP 399"}},
      {"status with credentials",
       "http://user:secret@h:1",
       answer(302),
       {"http://user:***@h:1/channels/live.json returned HTTP 302"}},
      {"broken body",
       "http://h:1",
       cut_off("{\"manif", "the reader's error"),
       {"the reader's error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFetcher fetcher(c.answered);
    const auto document = download_manifest_document(fetcher, c.server, "live");
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().chain(), c.error);
  }
}

} // namespace
} // namespace ombrel
