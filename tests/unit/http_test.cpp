#include "fault_server_process.hpp"

#include <ombrel/http/client.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sys/socket.h>

namespace ombrel::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

constexpr std::size_t k_pattern_size = 300000;

// The body that fault_server.py's pattern() produces.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

std::string as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The whole body, read with a buffer of `buffer_size`.
Result<std::string> read_body(Response& response, std::size_t buffer_size = 131072) {
  std::vector<std::byte> buffer(buffer_size);
  std::string body;
  for (;;) {
    const std::size_t count = OMBREL_TRY(response.read(buffer));
    if (count == 0) {
      return body;
    }
    body += as_text(std::span(buffer).first(count));
  }
}

GetOptions with_range(std::optional<std::string> range) {
  GetOptions options;
  options.range = std::move(range);
  return options;
}

class Http : public ::testing::Test {
protected:
  void SetUp() override { start_server({}); }
  void TearDown() override { m_server.reset(); }

  void start_server(const std::vector<std::string>& options) {
    m_server.reset();
    m_server.emplace(m_dir.path(), options);
    ASSERT_TRUE(m_server->listening());
  }
  [[nodiscard]] std::string url(std::string_view path) const { return m_server->url(path); }
  [[nodiscard]] std::string url_with_user(std::string_view user_info, std::string_view path) const {
    return "http://" + std::string(user_info) + "@127.0.0.1:" + std::to_string(m_server->port()) +
           std::string(path);
  }

  test::TempDir m_dir;
  std::optional<test::FaultServerProcess> m_server;
  Client m_client{Profile::strict};
};

TEST_F(Http, BodiesArriveDecodedAndWhole) {
  struct Case {
    std::string_view path;
    std::string body;
  };
  const Case cases[] = {
      {"/hello", "hello\n"},
      {"/pattern", pattern(k_pattern_size)},
      {"/gzip", pattern(k_pattern_size)},
      {"/chunked", pattern(k_pattern_size)},
      {"/gzip-chunked", pattern(k_pattern_size)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = m_client.get(url(c.path));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->address(), url(c.path));
    const auto body = read_body(*response);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, c.body);
  }
}

TEST_F(Http, ReadsNeverExceedTheBufferAndEndWithZero) {
  struct Case {
    std::string_view path;
    std::size_t buffer_size;
    std::size_t body_size;
  };
  const Case cases[] = {
      {"/pattern", 131072, k_pattern_size},
      {"/gzip-chunked", 131072, k_pattern_size},
      {"/pattern", 100000, k_pattern_size},
      {"/gzip", 4096, k_pattern_size},
      {"/hello", 4, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " read by " + std::to_string(c.buffer_size));
    auto response = m_client.get(url(c.path));
    ASSERT_TRUE(response) << response.error().message();
    std::vector<std::byte> buffer(c.buffer_size);
    std::size_t total = 0;
    for (Result<std::size_t> count; (count = response->read(buffer)) && *count > 0;) {
      ASSERT_LE(*count, c.buffer_size);
      total += *count;
      ASSERT_LE(total, c.body_size);
    }
    EXPECT_EQ(total, c.body_size);
    EXPECT_EQ(response->read(buffer), 0u);
  }
}

// A read hands over what has arrived instead of waiting for a full buffer:
// /trickle sends 100000 bytes at a time and holds the rest until asked, so a
// read that waited would hang at the first pause.
TEST_F(Http, ReadReturnsWhatHasArrivedWithoutWaitingForMore) {
  auto response = m_client.get(url("/trickle"));
  ASSERT_TRUE(response) << response.error().message();
  std::vector<std::byte> buffer(131072);
  std::string body;
  std::vector<std::size_t> totals_at_pauses;
  for (;;) {
    const auto count = response->read(buffer);
    ASSERT_TRUE(count) << count.error().message();
    if (*count == 0) {
      break;
    }
    body += as_text(std::span(buffer).first(*count));
    if (body.size() % 100000 == 0 && body.size() < k_pattern_size) {
      totals_at_pauses.push_back(body.size());
      auto release = m_client.get(url("/release-stall"));
      ASSERT_TRUE(release) << release.error().message();
    }
  }
  EXPECT_EQ(totals_at_pauses, (std::vector<std::size_t>{100000, 200000}));
  EXPECT_EQ(body, pattern(k_pattern_size));
}

TEST_F(Http, BrokenBodyFailsAfterTheBytesThatArrived) {
  struct Case {
    std::string_view path;
    std::size_t bytes_before_failure;
    std::string_view failure;
  };
  const Case cases[] = {
      {"/cut", 100000,
       ": Transferred a partial file: transfer closed with 200000 bytes remaining to read"},
      {"/cut-chunked", 99882,
       ": Transferred a partial file: transfer closed with outstanding read data remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = m_client.get(url(c.path));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    std::vector<std::byte> buffer(131072);
    std::string received;
    Result<std::size_t> count;
    while ((count = response->read(buffer)) && *count > 0) {
      received += as_text(std::span(buffer).first(*count));
    }
    EXPECT_EQ(received, pattern(c.bytes_before_failure));
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().chain(), Strings{url(c.path) + std::string(c.failure)});
  }
}

// gzip bodies are decoded exactly as sent: every member in turn, each one
// checked to its trailer, and nothing but whole members. Damage fails the
// read after the bytes that decoded before it.
TEST_F(Http, GzipBodiesAreDecodedAsSent) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> failure; // none: the whole pattern
  };
  const Case cases[] = {
      {"/gzip", std::nullopt},
      {"/gzip/members", std::nullopt},
      {"/gzip/x-gzip", std::nullopt},
      {"/corrupt-gzip", ": corrupt gzip data: incorrect header check"},
      {"/gzip/cut", ": corrupt gzip data: the body ends inside a member"},
      {"/gzip/no-trailer", ": corrupt gzip data: the body ends inside a member"},
      {"/gzip/bad-crc", ": corrupt gzip data: incorrect data check"},
      {"/gzip/trailing-garbage", ": corrupt gzip data: incorrect header check"},
      {"/gzip/trailing-zeros", ": corrupt gzip data: incorrect header check"},
      {"/gzip/half-header", ": corrupt gzip data: the body ends inside a member"},
  };
  const std::string whole = pattern(k_pattern_size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = m_client.get(url(c.path));
    ASSERT_TRUE(response) << response.error().message();
    std::vector<std::byte> buffer(131072);
    std::string received;
    Result<std::size_t> count;
    while ((count = response->read(buffer)) && *count > 0) {
      received += as_text(std::span(buffer).first(*count));
    }
    if (!c.failure) {
      ASSERT_TRUE(count) << count.error().message();
      EXPECT_EQ(received, whole);
      continue;
    }
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().chain(), Strings{url(c.path) + std::string(*c.failure)});
    EXPECT_EQ(received, whole.substr(0, received.size()));
  }
}

// Only gzip is decoded; a body in any other coding is handed over as sent,
// for the manifest's reader or the blob's digest to judge.
TEST_F(Http, BodiesInCodingsOtherThanGzipAreTakenAsSent) {
  for (const std::string path : {"/encoding/identity", "/encoding/br", "/encoding/none"}) {
    auto response = m_client.get(url(path));
    ASSERT_TRUE(response) << response.error().message();
    const auto body = read_body(*response);
    ASSERT_TRUE(body) << path << ": " << body.error().message();
    EXPECT_EQ(*body, "hello\n") << path;
  }
}

// The client's own product token and version, whatever the version is.
std::vector<std::string> with_agent_hidden(std::vector<std::string> headers) {
  for (auto& header : headers) {
    static const std::regex agent("User-Agent: libcurl/[0-9][0-9.]*[0-9]");
    if (std::regex_match(header, agent)) {
      header = "User-Agent: AGENT";
    }
  }
  return headers;
}

// Both profiles ask alike; only what they keep between requests differs.
TEST_F(Http, SendsItsOwnHeadersAndRangeOnlyWhenAsked) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(m_server->port());
  const std::string agent = "User-Agent: AGENT";
  struct Case {
    std::optional<std::string> range;
    std::uint16_t status;
    std::string body;
    Strings headers;
  };
  const Case cases[] = {
      {std::nullopt,
       200,
       pattern(k_pattern_size),
       {host, agent, "Accept: */*", "accept-encoding: gzip"}},
      {"bytes=1000-",
       206,
       pattern(k_pattern_size).substr(1000),
       {host, agent, "Accept: */*", "accept-encoding: gzip", "Range: bytes=1000-"}},
  };
  for (const Profile profile : {Profile::strict, Profile::tools}) {
    Client client(profile);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.range.value_or("no range"));
      const auto before = m_server->requests().size();
      auto response = client.get(url("/pattern"), with_range(c.range));
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status(), c.status);
      EXPECT_EQ(read_body(*response), c.body);
      const auto requests = m_server->requests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().request_line, "GET /pattern");
      EXPECT_EQ(with_agent_hidden(requests.back().headers), c.headers);
    }
  }
}

// Against a server that would keep every connection open, the strict
// profile still opens one per request, and the tools' profile goes on with
// the one it has, ranges included.
TEST_F(Http, OnlyTheToolsProfileReusesConnections) {
  struct Step {
    std::string_view path;
    std::optional<std::string> range;
    std::uint16_t status;
    std::string body;
  };
  const Step steps[] = {
      {"/keep-alive/hello", std::nullopt, 200, "hello\n"},
      {"/keep-alive/pattern", "bytes=299990-", 206, pattern(k_pattern_size).substr(299990)},
      {"/keep-alive/hello", std::nullopt, 200, "hello\n"},
  };
  struct Case {
    Profile profile;
    std::size_t connections;
  };
  const Case cases[] = {
      {Profile::strict, std::size(steps)},
      {Profile::tools, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile == Profile::strict ? "strict" : "tools");
    const auto before = m_server->requests().size();
    Client client(c.profile);
    for (const auto& step : steps) {
      auto response = client.get(url(step.path), with_range(step.range));
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status(), step.status);
      EXPECT_EQ(read_body(*response), step.body);
    }
    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), before + std::size(steps));
    std::set<int> connections;
    for (std::size_t i = before; i < requests.size(); ++i) {
      connections.insert(requests[i].connection);
    }
    EXPECT_EQ(connections.size(), c.connections);
  }
}

TEST_F(Http, StatusOf400OrMoreFailsNamingTheAddress) {
  struct Case {
    std::string path;
    std::optional<std::string> range;
    std::string error;
  };
  const Case cases[] = {
      {"/status/404", std::nullopt, url("/status/404") + ": status code 404"},
      {"/status/500", std::nullopt, url("/status/500") + ": status code 500"},
      {"/no-such-route", std::nullopt, url("/no-such-route") + ": status code 404"},
      {"/pattern", "bytes=300000-", url("/pattern") + ": status code 416"},
      {"/redirect/missing", std::nullopt,
       url("/status/404") + ": status code 404 (redirected from " + url("/redirect/missing") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = m_client.get(url(c.path), with_range(c.range));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().chain(), Strings{c.error});
  }
}

TEST_F(Http, RedirectsAreFollowedToTheirTarget) {
  struct Case {
    std::string_view path;
    std::string_view target;
  };
  const Case cases[] = {
      {"/redirect/absolute", "/hello"}, {"/redirect/relative", "/hello"},
      {"/redirect/301", "/hello"},      {"/redirect/302", "/hello"},
      {"/redirect/303", "/hello"},      {"/redirect/307", "/hello"},
      {"/redirect/308", "/hello"},      {"/chain/4", "/chain/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = m_client.get(url(c.path));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->address(), url(c.target));
    EXPECT_EQ(read_body(*response), "hello\n");
  }
}

TEST_F(Http, AnswersThatAreNotFollowedAreReturned) {
  struct Case {
    std::string_view path;
    std::uint16_t status;
    std::string_view address;
  };
  const Case cases[] = {
      {"/redirect/no-location", 302, "/redirect/no-location"},
      // An empty location names nothing to go to: the same as none.
      {"/redirect/empty-location", 302, "/redirect/empty-location"},
      {"/redirect/bare-location", 307, "/redirect/bare-location"},
      {"/redirect/blank-location", 302, "/redirect/blank-location"},
      {"/redirect/300", 300, "/redirect/300"},
      {"/status/304", 304, "/status/304"},
      {"/status/204", 204, "/status/204"},
      {"/status/206", 206, "/status/206"},
      {"/chain-300/3", 300, "/chain-300/0"},
      {"/chain-399/4", 399, "/chain-399/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = m_client.get(url(c.path));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status(), c.status);
    EXPECT_EQ(response->address(), url(c.address));
  }
}

TEST_F(Http, FifthRedirectAnswerFails) {
  const char* paths[] = {"/chain/5", "/chain-300/4", "/chain-304/4", "/chain-no-location/4",
                         "/loop"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const auto before = m_server->requests().size();
    const auto response = m_client.get(url(path));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().chain(), Strings{"reached max redirects (5)"});
    EXPECT_EQ(m_server->requests().size(), before + 5);
  }
}

TEST_F(Http, RedirectsToOtherSchemesAreRefused) {
  struct Case {
    std::string_view path;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"/redirect/to-file",
       R"(bad address "file:///etc/hostname": scheme "file" is not http or https)"},
      {"/redirect/to-ftp",
       R"(bad address "ftp://127.0.0.1/hello": scheme "ftp" is not http or https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = m_client.get(url(c.path));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().chain(),
              (Strings{url(c.path) + ": cannot follow redirect", std::string(c.refusal)}));
  }
}

TEST_F(Http, CredentialsGoToTheFirstAddressOnly) {
  auto response = m_client.get(url_with_user("user:secret", "/redirect/relative"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->address(), url("/hello"));
  const auto requests = m_server->requests();
  ASSERT_EQ(requests.size(), 2);
  EXPECT_THAT(requests[0].headers, ::testing::Contains("Authorization: Basic dXNlcjpzZWNyZXQ="));
  EXPECT_EQ(requests[1].request_line, "GET /hello");
  EXPECT_THAT(requests[1].headers, Not(::testing::Contains(StartsWith("Authorization"))));
}

TEST_F(Http, ErrorsNeverShowAPassword) {
  const auto not_found = m_client.get(url_with_user("user:secret", "/status/404"));
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().chain(),
            Strings{url_with_user("user:***", "/status/404") + ": status code 404"});

  const auto refused = m_client.get("http://user:secret@127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("http://user:***@127.0.0.1:1/x: "));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("secret")));
}

TEST(HttpAddress, OnlyAbsoluteHttpAddressesAreRequested) {
  Client client(Profile::strict);
  struct Case {
    std::string_view address;
    std::string_view error;
  };
  const Case cases[] = {
      {"", R"(bad address "": empty)"},
      {"127.0.0.1:8080/channels/live.json",
       R"(bad address "127.0.0.1:8080/channels/live.json": no scheme, )"
       R"(expected http:// or https://)"},
      {"/channels/live.json",
       R"(bad address "/channels/live.json": no scheme, expected http:// or https://)"},
      {"ftp://127.0.0.1/x",
       R"(bad address "ftp://127.0.0.1/x": scheme "ftp" is not http or https)"},
      {"file:///etc/hostname",
       R"(bad address "file:///etc/hostname": scheme "file" is not http or https)"},
      {"FTP://u:pw@127.0.0.1/x",
       R"(bad address "FTP://u:***@127.0.0.1/x": scheme "ftp" is not http or https)"},
      {"http://", R"(bad address "http://": No host part in the URL)"},
  };
  for (const auto& c : cases) {
    const auto response = client.get(c.address);
    ASSERT_FALSE(response) << c.address;
    EXPECT_EQ(response.error().chain(), Strings{std::string(c.error)}) << c.address;
  }
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(Http, TransportFailuresNameTheAddressAndCause) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  struct Case {
    std::string address;
    std::string error_start;
  };
  const Case cases[] = {
      {refused, refused + ": Failed to connect to 127.0.0.1 port "},
      {url("/hang-up"),
       url("/hang-up") +
           ": Server returned nothing (no headers, no data): Empty reply from server"},
  };
  for (const auto& c : cases) {
    const auto response = m_client.get(c.address);
    ASSERT_FALSE(response) << c.address;
    EXPECT_EQ(response.error().cause(), nullptr);
    EXPECT_THAT(response.error().message(), StartsWith(c.error_start));
  }
}

// Sets environment variables for one scope.
class ScopedEnvironment {
public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> variables)
      : m_variables(std::move(variables)) {
    for (const auto& [name, value] : m_variables) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& variable : m_variables) {
      unsetenv(variable.first.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::string>> m_variables;
};

TEST_F(Http, ProxyVariablesAreIgnored) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  const ScopedEnvironment proxies({{"http_proxy", nowhere}, {"ALL_PROXY", nowhere}});
  auto response = m_client.get(url("/hello"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(read_body(*response), "hello\n");
}

class HttpsTest : public Http {
protected:
  void SetUp() override {
    m_certificate = m_dir.path() / "cert.pem";
    const auto key = m_dir.path() / "key.pem";
    ASSERT_TRUE(test::run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                   "-keyout", key.string(), "-out", m_certificate.string()}));
    start_server({"--tls", m_certificate.string(), key.string()});
  }

  std::filesystem::path m_certificate;
};

TEST_F(HttpsTest, CertificateOutsideTheBuiltInRootsIsRefused) {
  // Neither the system's store nor these variables may add roots.
  const ScopedEnvironment stores(
      {{"SSL_CERT_FILE", m_certificate.string()}, {"CURL_CA_BUNDLE", m_certificate.string()}});
  const auto response = m_client.get(url("/hello"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(),
              StartsWith(url("/hello") + ": SSL peer certificate or SSH remote key was not OK"));
}

TEST_F(HttpsTest, CertificateChainingToTrustedRootsIsAccepted) {
  GetOptions options;
  options.trusted_roots_pem = test::read_text(m_certificate);
  auto response = m_client.get(url("/hello"), options);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(read_body(*response), "hello\n");
}

// Roots given to one request must not stay trusted by later ones on the
// same kept handles, whichever roots come first.
TEST_F(HttpsTest, RootsOfOneRequestAreNotTrustedByTheNext) {
  GetOptions trusting;
  trusting.trusted_roots_pem = test::read_text(m_certificate);
  for (int round = 0; round < 2; ++round) {
    auto accepted = m_client.get(url("/hello"), trusting);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(read_body(*accepted), "hello\n");
    const auto refused = m_client.get(url("/hello"));
    ASSERT_FALSE(refused) << "round " << round;
    EXPECT_THAT(refused.error().message(), HasSubstr("SSL certificate problem"));
  }
}

// A server certificate issued by an intermediate authority, itself issued by
// a root; the server sends its certificate and the intermediate's.
class HttpsChainTest : public Http {
protected:
  void SetUp() override {
    const auto dir = m_dir.path();
    const auto file = [&](const char* name) { return (dir / name).string(); };
    std::ofstream(file("ca.ext")) << "basicConstraints=critical,CA:TRUE\n"
                                     "keyUsage=critical,keyCertSign,cRLSign\n";
    std::ofstream(file("leaf.ext")) << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto request = [&](const char* subject, const char* key, const char* out) {
      std::vector<std::string> argv = {"openssl", "req", "-new", "-subj", subject};
      argv.insert(argv.end(), ec.begin(), ec.end());
      argv.insert(argv.end(), {"-keyout", file(key), "-out", file(out)});
      return test::run_quietly(argv);
    };
    const auto sign = [&](const char* csr, const char* issuer, const char* issuer_key,
                          const char* extensions, const char* out) {
      return test::run_quietly({"openssl", "x509", "-req", "-in", file(csr), "-CA", file(issuer),
                                "-CAkey", file(issuer_key), "-CAcreateserial", "-days", "2",
                                "-extfile", file(extensions), "-out", file(out)});
    };
    std::vector<std::string> root = {
        "openssl", "req",           "-x509",
        "-subj",   "/CN=Test Root", "-days",
        "2",       "-addext",       "basicConstraints=critical,CA:TRUE"};
    root.insert(root.end(), ec.begin(), ec.end());
    root.insert(root.end(), {"-keyout", file("root.key"), "-out", file("root.pem")});
    ASSERT_TRUE(test::run_quietly(root));
    ASSERT_TRUE(request("/CN=Test Intermediate", "mid.key", "mid.csr"));
    ASSERT_TRUE(sign("mid.csr", "root.pem", "root.key", "ca.ext", "mid.pem"));
    ASSERT_TRUE(request("/CN=127.0.0.1", "leaf.key", "leaf.csr"));
    ASSERT_TRUE(sign("leaf.csr", "mid.pem", "mid.key", "leaf.ext", "leaf.pem"));
    std::ofstream(file("chain.pem"))
        << test::read_text(dir / "leaf.pem") << test::read_text(dir / "mid.pem");
    start_server({"--tls", file("chain.pem"), file("leaf.key")});
  }

  Result<std::string> fetch_trusting(const char* roots_file) {
    GetOptions options;
    options.trusted_roots_pem = test::read_text(m_dir.path() / roots_file);
    auto response = m_client.get(url("/hello"), options);
    if (!response) {
      return fail(response.error());
    }
    return read_body(*response);
  }
};

// A chain is accepted when it reaches any trusted certificate, whether that
// is the root or an intermediate taken as a root of its own.
TEST_F(HttpsChainTest, ChainEndingAtAnyTrustedCertificateIsAccepted) {
  for (const char* roots : {"root.pem", "mid.pem"}) {
    const auto body = fetch_trusting(roots);
    ASSERT_TRUE(body) << roots << ": " << body.error().message();
    EXPECT_EQ(*body, "hello\n") << roots;
  }
}

} // namespace
} // namespace ombrel::http
