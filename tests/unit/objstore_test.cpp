#include <ombrel/objstore/bucket.hpp>
#include <ombrel/objstore/credentials.hpp>
#include <ombrel/objstore/key_encoding.hpp>
#include <ombrel/objstore/listing.hpp>

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace ombrel::objstore {
namespace {

// Each case gives a raw key, its expected form inside an object path, and its expected form as a
// query value. The two encoders differ only in whether '/' survives, so the first case keeps its
// slashes in the path but gets %2F in the value. A literal '%' is itself encoded, so '%25' becomes
// '%2525' rather than being taken as already encoded. Hex digits are upper case, and the
// sub-delimiters in the last case are encoded too.
TEST(KeyEncoding, KeepsUnreservedAndSlashEncodesEverythingElseUpperCase) {
  struct Case {
    std::string_view key;
    std::string_view encoded_key;
    std::string_view encoded_value;
  };
  const Case cases[] = {
      {"blobs/abc-DEF_0.9~", "blobs/abc-DEF_0.9~", "blobs%2Fabc-DEF_0.9~"},
      {"releases/live/1.0 +b#?%25.json", "releases/live/1.0%20%2Bb%23%3F%2525.json",
       "releases%2Flive%2F1.0%20%2Bb%23%3F%2525.json"},
      {"a=b&c;d:e@f", "a%3Db%26c%3Bd%3Ae%40f", "a%3Db%26c%3Bd%3Ae%40f"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
      {"*'()!", "%2A%27%28%29%21", "%2A%27%28%29%21"},
  };
  for (const Case& c : cases) {
    // The raw key is streamed after a failing comparison so the failing case can be told apart.
    EXPECT_EQ(encode_key(c.key), c.encoded_key) << c.key;
    EXPECT_EQ(encode_query_value(c.key), c.encoded_value) << c.key;
  }
}

// With path addressing the bucket is the first path segment after the endpoint, and the endpoint's
// trailing slash is not doubled. With virtual-host addressing the bucket becomes the first label
// of the host. The prefix sits between the bucket and the encoded key, and an empty prefix leaves
// no empty segment behind.
TEST(BucketAddress, PathAndVirtualHostedAddressing) {
  StoreConfig config{.endpoint = "http://127.0.0.1:7480/",
                     .addressing = Addressing::path,
                     .region = "us-east-1",
                     .credentials = {},
                     .location = {.bucket = "games", .prefix = "demo/v"}};
  EXPECT_EQ(*object_address(config, "channels/live 1.json"),
            "http://127.0.0.1:7480/games/demo/v/channels/live%201.json");
  config.addressing = Addressing::virtual_host;
  config.endpoint = "https://s3.example.com";
  EXPECT_EQ(*object_address(config, "blobs/ab"), "https://games.s3.example.com/demo/v/blobs/ab");
  config.location.prefix.clear();
  EXPECT_EQ(*object_address(config, "blobs/ab"), "https://games.s3.example.com/blobs/ab");
  // Endpoints with another scheme, a path, user info or no scheme at all make object_address
  // return an empty result instead of an address.
  for (const std::string_view bad :
       {"ftp://host", "http://host/path", "http://user@host", "host"}) {
    config.endpoint = bad;
    EXPECT_FALSE(object_address(config, "k")) << bad;
  }
}

// A trailing slash after the bucket or the prefix is dropped, so a bare bucket and a slash-ended
// bucket both give an empty prefix. A space in the prefix is kept as written, unencoded.
TEST(BucketLocation, ReadsBucketAndPrefix) {
  struct Case {
    std::string_view text;
    std::string_view bucket;
    std::string_view prefix;
  };
  const Case cases[] = {{"s3://b", "b", ""},
                        {"s3://b/", "b", ""},
                        {"s3://b/p/q/", "b", "p/q"},
                        {"s3://b/p q", "b", "p q"}};
  for (const Case& c : cases) {
    const auto location = parse_bucket_location(c.text);
    ASSERT_TRUE(location) << c.text;
    EXPECT_EQ(location->bucket, c.bucket);
    EXPECT_EQ(location->prefix, c.prefix);
  }
  // Another scheme and an empty bucket name fail with distinct messages, read back through the
  // error's message().
  EXPECT_EQ(parse_bucket_location("http://b/p").error().message(),
            "\"http://b/p\" is not an s3://BUCKET/PREFIX location");
  EXPECT_EQ(parse_bucket_location("s3:///p").error().message(),
            "s3:// location without a bucket name");
}

// Every one of these texts holds an empty, '.' or '..' segment in either the bucket or the prefix,
// counting doubled slashes as empty segments. Each must fail with the same message quoting the
// whole text. Only a single trailing slash is tolerated, as the previous test shows.
TEST(BucketLocation, RefusesSegmentsThatLeaveOrBlurThePrefix) {
  for (const std::string_view text :
       {"s3://b/game/../other", "s3://b/..", "s3://b/./game", "s3://b/game/.", "s3://b//game",
        "s3://b/game//live", "s3://../game", "s3://./game"}) {
    const auto location = parse_bucket_location(text);
    ASSERT_FALSE(location) << text;
    EXPECT_EQ(location.error().message(),
              "\"" + std::string(text) +
                  "\": a bucket or prefix may not hold an empty, \".\" or \"..\" segment")
        << text;
  }
}

TEST(StoreConfigCheck, RefusesAColonInTheRegion) {
  // The region is one field of the colon-separated signing scope.
  const StoreConfig config{
      .endpoint = "http://127.0.0.1:1",
      .addressing = Addressing::path,
      .region = "us-east-1:s3",
      .credentials = {.access_key = "a", .secret_key = "b", .session_token = {}},
      .location = {.bucket = "b", .prefix = {}}};
  // check_store_config returns a Status that converts to false on failure and carries the error.
  // The credentials and bucket here are valid, which leaves the region as the only fault.
  const Status checked = check_store_config(config);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "the region holds a \":\"; refusing to send it");
}

// Key names are lowered, so 'AWS_Access_Key_Id' is read back in lower case. Spaces around '=' and
// a trailing CR are trimmed, and only the first '=' splits, so 's=e=c' stays whole. Lines starting
// with '#' or ';' and blank lines are skipped, and a section name may hold a space.
TEST(Ini, ReadsSectionsKeysAndComments) {
  const auto sections = parse_ini("# comment\n[default]\nAWS_Access_Key_Id = AK\r\n"
                                  "aws_secret_access_key=s=e=c\n; other\n\n[profile ci]\n"
                                  "region = eu-west-3\n");
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->at("default").at("aws_access_key_id"), "AK");
  EXPECT_EQ(sections->at("default").at("aws_secret_access_key"), "s=e=c");
  EXPECT_EQ(sections->at("profile ci").at("region"), "eu-west-3");
}

// Failures name only the line number and what was expected, never the line's own text, so a
// malformed credentials file cannot echo a secret into a message. A bare word, a key before any
// section and an unclosed header each fail this way.
TEST(Ini, RefusesOtherLinesWithoutShowingThem) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"secretwithoutkey\n", "line 1: expected \"[section]\" or \"key = value\" inside a section"},
      {"key = before any section\n",
       "line 1: expected \"[section]\" or \"key = value\" inside a section"},
      {"[default]\n[broken\n", "line 2: a section header must end with \"]\""},
  };
  for (const Case& c : cases) {
    const auto sections = parse_ini(c.text);
    ASSERT_FALSE(sections) << c.text;
    EXPECT_EQ(sections.error().message(), c.error);
  }
}

// Builds CredentialSources from a literal map of environment variables and uses a temporary
// directory as home, so lookups never see the real environment or home directory.
class Credentials : public ::testing::Test {
protected:
  CredentialSources sources(std::map<std::string, std::string> environment,
                            std::optional<std::string> profile = std::nullopt) {
    CredentialSources result;
    // The map is captured by value so the lambda stays valid after sources() returns. A name
    // absent from the map reads as unset.
    result.environment = [environment](std::string_view name) -> std::optional<std::string> {
      const auto found = environment.find(std::string(name));
      return found == environment.end() ? std::nullopt : std::optional(found->second);
    };
    result.home = m_dir.path();
    result.profile = std::move(profile);
    return result;
  }
  // Creates the parent directories first, so tests can place .aws/credentials, .aws/config or a
  // file elsewhere under the temporary home.
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories((m_dir.path() / relative).parent_path());
    std::ofstream(m_dir.path() / relative) << text;
  }
  test::TempDir m_dir;
};

// The order traced here: a full key pair from the environment wins. An access key alone is not
// enough, so the file's default profile is used instead. AWS_PROFILE picks a named section of the
// shared file together with its session token. A profile passed as an argument beats even a full
// pair in the environment.
TEST_F(Credentials, EnvironmentFirstThenTheProfileOfTheSharedFile) {
  write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = "
                            "FILESECRET\n[ci]\naws_access_key_id = CIKEY\naws_secret_access_key = "
                            "CISECRET\naws_session_token = CITOKEN\n");
  const auto from_env = find_credentials(sources({{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                                                  {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"},
                                                  {"AWS_SESSION_TOKEN", "ENVTOKEN"}}));
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->access_key, "ENVKEY");
  EXPECT_EQ(from_env->session_token, "ENVTOKEN");

  const auto half_env = find_credentials(sources({{"AWS_ACCESS_KEY_ID", "ENVKEY"}}));
  ASSERT_TRUE(half_env);
  EXPECT_EQ(half_env->access_key, "FILEKEY");

  const auto by_variable = find_credentials(sources({{"AWS_PROFILE", "ci"}}));
  ASSERT_TRUE(by_variable);
  EXPECT_EQ(by_variable->secret_key, "CISECRET");
  EXPECT_EQ(by_variable->session_token, "CITOKEN");

  // A profile named on the command line wins over the environment's keys.
  const auto by_option = find_credentials(
      sources({{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}}, "ci"));
  ASSERT_TRUE(by_option);
  EXPECT_EQ(by_option->access_key, "CIKEY");
}

// AWS_SHARED_CREDENTIALS_FILE moves the shared file away from the home directory. A profile that
// file lacks fails with a message naming the two variables and the file's path. A malformed line
// must not show its value in the innermost error of the chain.
TEST_F(Credentials, SharedFileVariableAndMissingProfile) {
  write("elsewhere", "[default]\naws_access_key_id = K\naws_secret_access_key = S\n");
  const std::string path = (m_dir.path() / "elsewhere").string();
  const auto found = find_credentials(sources({{"AWS_SHARED_CREDENTIALS_FILE", path}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->secret_key, "S");
  const auto missing = find_credentials(sources({{"AWS_SHARED_CREDENTIALS_FILE", path}}, "absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no credentials for profile \"absent\": set AWS_ACCESS_KEY_ID and "
            "AWS_SECRET_ACCESS_KEY, or add the profile to " +
                path);
  write("broken", "[default]\naws_secret_access_key S3CR3T\n");
  const auto broken = find_credentials(
      sources({{"AWS_SHARED_CREDENTIALS_FILE", (m_dir.path() / "broken").string()}}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain().back().find("S3CR3T"), std::string::npos);
}

// Region precedence traced: an explicit value wins over the environment, and AWS_REGION wins over
// AWS_DEFAULT_REGION. Next comes the config file's [default] section, or its '[profile ci]'
// section when a profile is chosen; the credentials file above names the same profile plainly as
// [ci]. Last is us-east-1, reached when AWS_CONFIG_FILE points at a file that does not exist.
TEST_F(Credentials, RegionFromOptionEnvironmentConfigOrDefault) {
  write(".aws/config", "[default]\nregion = eu-north-1\n[profile ci]\nregion = ap-south-2\n");
  EXPECT_EQ(*find_region(sources({{"AWS_REGION", "r1"}}), std::string("given")), "given");
  EXPECT_EQ(*find_region(sources({{"AWS_REGION", "r1"}, {"AWS_DEFAULT_REGION", "r2"}}), {}), "r1");
  EXPECT_EQ(*find_region(sources({{"AWS_DEFAULT_REGION", "r2"}}), {}), "r2");
  EXPECT_EQ(*find_region(sources({}), {}), "eu-north-1");
  EXPECT_EQ(*find_region(sources({}, "ci"), {}), "ap-south-2");
  EXPECT_EQ(*find_region(sources({{"AWS_CONFIG_FILE", "/nonexistent/config"}}), {}), "us-east-1");
}

// A listing page in which the first key carries an escaped '&' and its ETag is wrapped in escaped
// quotes. The second entry has raw quotes, a size at the top of the uint64 range and an Owner
// element that must be skipped. The page is truncated and gives a continuation token holding '/',
// '+' and '='.
constexpr std::string_view k_page =
    R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
    R"(<Name>b</Name><Prefix>p/</Prefix><IsTruncated>true</IsTruncated>)"
    R"(<Contents><Key>p/a &amp; b</Key><LastModified>2026-12-14T22:07:37.707Z</LastModified>)"
    R"(<ETag>&quot;b1946ac92492d2347c6235b4d2611184&quot;</ETag><Size>6</Size></Contents>)"
    R"(<Contents><Key>p/c</Key><LastModified>1970-01-02T00:00:00.000Z</LastModified>)"
    R"(<ETag>"x-2"</ETag><Size>18446744073709551615</Size><Owner><ID>o</ID></Owner></Contents>)"
    R"(<NextContinuationToken>tok/en+=</NextContinuationToken></ListBucketResult>)";

// Entities are decoded in keys, and the quotes around an ETag are stripped in both the escaped and
// the raw form. The fractional seconds of LastModified are dropped, and one day after the epoch
// gives 86400. The token is returned as written.
TEST(Listing, ReadsObjectsAndTheNextToken) {
  const auto page = parse_listing_page(k_page);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->objects.size(), 2U);
  EXPECT_EQ(page->objects[0].key, "p/a & b");
  EXPECT_EQ(page->objects[0].size, 6U);
  EXPECT_EQ(page->objects[0].etag, "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(page->objects[0].last_modified_unix, 1797286057);
  EXPECT_EQ(page->objects[1].size, 18446744073709551615ULL);
  EXPECT_EQ(page->objects[1].last_modified_unix, 86400);
  EXPECT_EQ(page->continuation_token, "tok/en+=");
}

// Each case must fail, with 'read the bucket listing' as the outermost error and the specific
// reason as the innermost. Any document type declaration is refused, whether it defines entities
// or names an external file. Limits apply to text length (4096 bytes), objects per page (10000)
// and depth, and twenty unclosed <x> elements are reported as too deep rather than as unfinished.
// The last case is well formed but truncated with no token; that is reported on the outer message
// itself, so its innermost text is not checked.
TEST(Listing, RefusesHostileAndMisshapenDocuments) {
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>)"
      R"(<ListBucketResult><Contents><Key>&b;</Key></Contents></ListBucketResult>)";
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE l SYSTEM "file:///etc/passwd"><ListBucketResult/>)";
  std::string many = "<ListBucketResult>";
  // 10001 entries, one over the page limit.
  for (int i = 0; i < 10001; ++i) {
    many += "<Contents><Key>k</Key><Size>1</Size><ETag>e</ETag>"
            "<LastModified>2026-01-01T00:00:00Z</LastModified></Contents>";
  }
  many += "</ListBucketResult>";
  std::string deep = "<ListBucketResult>";
  for (int i = 0; i < 20; ++i) {
    deep += "<x>";
  }
  struct Case {
    std::string xml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {laughs, "XML with a document type declaration"},
      {external, "XML with a document type declaration"},
      {"<Error><Code>NoSuchBucket</Code></Error>",
       "expected a <ListBucketResult> document, found <Error>"},
      {"<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>",
       "listing entry without its Key, Size, ETag and LastModified"},
      {"<ListBucketResult><Contents><Size>-1</Size></Contents></ListBucketResult>",
       "listing with a size that is not a number: \"-1\""},
      {"<ListBucketResult><Contents><LastModified>yesterday</LastModified></Contents>"
       "</ListBucketResult>",
       "listing with a time that is not one: \"yesterday\""},
      {"<ListBucketResult><Contents><Key>" + std::string(5000, 'k') +
           "</Key></Contents></ListBucketResult>",
       "XML text longer than 4096 bytes"},
      {many, "listing page with more than 10000 objects"},
      {deep, "XML nested too deep"},
      {"<ListBucketResult><Contents>", "XML error at line 1: no element found"},
      {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", ""},
  };
  for (const Case& c : cases) {
    const auto page = parse_listing_page(c.xml);
    ASSERT_FALSE(page) << c.xml.substr(0, 80);
    const auto chain = page.error().chain();
    EXPECT_EQ(
        chain.front(),
        "read the bucket listing" +
            std::string(c.error.empty() ? ": truncated without a NextContinuationToken" : ""));
    if (!c.error.empty()) {
      EXPECT_EQ(chain.back(), c.error);
    }
  }
}

// Only Code and Message are read from an error body; other elements such as StringToSign are not
// carried. A root other than Error, or text that is not XML at all, yields an empty result.
TEST(StoreErrorBody, ReadsCodeAndMessageOnly) {
  const auto error = parse_store_error(
      "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>bad</Message>"
      "<StringToSign>secret-ish</StringToSign></Error>");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "SignatureDoesNotMatch");
  EXPECT_EQ(error->message, "bad");
  EXPECT_FALSE(parse_store_error("<html>bad gateway</html>"));
  EXPECT_FALSE(parse_store_error("not xml"));
}

// The listing's ISO form and the HTTP header form must give the same second. A month of 13 is
// refused rather than rolled over, and empty text yields no value.
TEST(StoreTime, ReadsListingAndHeaderForms) {
  EXPECT_EQ(parse_store_time("2026-12-14T22:07:37.707Z"), 1797286057);
  EXPECT_EQ(parse_store_time("Mon, 14 Dec 2026 22:07:37 GMT"), 1797286057);
  EXPECT_FALSE(parse_store_time("2026-13-01T00:00:00Z"));
  EXPECT_FALSE(parse_store_time(""));
}

} // namespace
} // namespace ombrel::objstore
