#include "fault_server_process.hpp"

#include <ombrel/patcher/fetch.hpp>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view k_document = R"({"manifest":{"schema":1}})";

class Fetch : public ::testing::Test {
protected:
  void SetUp() override {
    const auto routes = m_dir.path() / "routes.json";
    test::write_file(routes, R"({
      "/channels/live.json": {"body": "{\"manifest\":{\"schema\":1}}"},
      "/channels/packed.json": {"body": "{\"manifest\":{\"schema\":1}}", "gzip": true},
      "/mirror/channels/live.json": {"body": "{\"manifest\":{\"schema\":1}}"},
      "/channels/beta/x.json": {"body": "{\"manifest\":{\"schema\":1}}"},
      "/channels/moved.json": {"status": 302, "location": "{base}/channels/live.json"},
      "/channels/empty.json": {"status": 204},
      "/channels/partial.json": {"status": 206, "body": "{}"},
      "/channels/choices.json": {"status": 300, "location": "/channels/live.json"},
      "/channels/cut.json": {"body_pattern": 1000, "cut_after": 10}
    })");
    m_server.emplace(m_dir.path(), Strings{"--routes", routes.string()});
    ASSERT_TRUE(m_server->listening());
  }
  void TearDown() override { m_server.reset(); }

  [[nodiscard]] std::string base() const { return m_server->url(""); }
  [[nodiscard]] std::string base_with_user(std::string_view user_info) const {
    return "http://" + std::string(user_info) + "@127.0.0.1:" + std::to_string(m_server->port());
  }

  test::TempDir m_dir;
  std::optional<test::FaultServerProcess> m_server;
};

TEST_F(Fetch, DocumentIsTheWholeDecodedBody) {
  struct Case {
    std::string server;
    std::string_view channel;
    std::string_view requested;
  };
  const Case cases[] = {
      {base(), "live", "GET /channels/live.json"},
      {base(), "packed", "GET /channels/packed.json"},
      {base(), "moved", "GET /channels/live.json"},
      {base() + "/mirror", "live", "GET /mirror/channels/live.json"},
      {base(), "beta/x", "GET /channels/beta/x.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto document = download_manifest_document(c.server, c.channel);
    ASSERT_TRUE(document) << document.error().message();
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(document->data()), document->size()),
              k_document);
    EXPECT_EQ(m_server->requests().back().request_line, c.requested);
  }
}

TEST_F(Fetch, FailuresNameTheAddress) {
  const std::string missing = base() + "/channels/missing.json";
  const std::string hidden = base_with_user("user:***") + "/channels/missing.json";
  const std::string no_scheme =
      "127.0.0.1:" + std::to_string(m_server->port()) + "/channels/live.json";
  struct Case {
    std::string server;
    std::string_view channel;
    Strings error;
  };
  const Case cases[] = {
      {base(), "missing", {"download " + missing, missing + ": status code 404"}},
      {base_with_user("user:secret"),
       "missing",
       {"download " + hidden, hidden + ": status code 404"}},
      {base(), "empty", {base() + "/channels/empty.json returned HTTP 204"}},
      {base(), "partial", {base() + "/channels/partial.json returned HTTP 206"}},
      {base(), "choices", {base() + "/channels/choices.json returned HTTP 300"}},
      {base(),
       "cut",
       {base() + "/channels/cut.json: Transferred a partial file: "
                 "transfer closed with 990 bytes remaining to read"}},
      {"",
       "live",
       {"download /channels/live.json",
        R"(bad address "/channels/live.json": no scheme, expected http:// or https://)"}},
      {no_scheme.substr(0, no_scheme.find('/')),
       "live",
       {"download " + no_scheme,
        "bad address \"" + no_scheme + "\": no scheme, expected http:// or https://"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.front());
    const auto document = download_manifest_document(c.server, c.channel);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().chain(), c.error);
  }
}

} // namespace
} // namespace ombrel
