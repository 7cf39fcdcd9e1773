/*
 * Tests base64 decoding, fixed-length decoding, canonical manifest bytes and manifest signature
 * verification, each as a table of cases checked in a loop. Small builders make manifests and
 * signature records, and chain_of flattens a result into its list of error messages, which is
 * empty on success, so every case compares one vector. The verification tables pin the order of
 * the checks: the algorithm name, then the signed key text against the trusted text, then key
 * decoding, signature decoding, point decoding, manifest validation, the scalar check and finally
 * the equation. The signature constants were made over the canonical bytes of the exact manifests
 * built here, so changing any builder default breaks them.
 */
#include <ombrel/core/signing.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {
namespace {

// The key that signed the signing vectors in tests/data, and its raw bytes.
constexpr std::string_view k_key = "0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4=";
// Lowercase hex of the 32 bytes k_key decodes to, in the form hex() produces, so the Base64 table
// can compare the two directly.
constexpr std::string_view k_key_hex =
    "d3eea1e3a227ae916976430685fe46ffe69df958c1ad7706e030dd12e97dec1e";
// Used as the sha256 text of every file in example_manifest; the canonical test shows it copied
// verbatim into the output.
constexpr std::string_view k_hello_sha256 =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Signature by k_key over demo_manifest("live", "7").
constexpr std::string_view k_seven_signature =
    "MMBXqCZn7zNqVN+JzG+wWZnPMfikdpROPYNGe+lWogcDToZLJqimtpOXz8U4bj/A/KIhvL7PGUzPcnYD0y6CAQ==";
// Signature by k_key over example_manifest(), and variants of its S half:
// S + L, L - 1 and 2^256 - 1.
constexpr std::string_view k_example_signature =
    "h8KLJ8diqGBuzx0oBoIbaQ0CyL2Jj32MQLaYl2vTP0tGH26griNcooR1uvmid2Fdy0bG+gcv6/HZ8/xl62GiBQ==";
// This and the next two keep the R half of k_example_signature. ReportsEachFailureWithItsChain
// expects S + L and all ones to be refused as unreduced scalars.
constexpr std::string_view k_example_s_plus_l =
    "h8KLJ8diqGBuzx0oBoIbaQ0CyL2Jj32MQLaYl2vTP0sz82P9yIZu+loSspyBcUByy0bG+gcv6/HZ8/xl62GiFQ==";
// S = L - 1 is the largest reduced scalar, so it passes the scalar check and reaches the equation,
// which then fails.
constexpr std::string_view k_example_s_is_l_minus_1 =
    "h8KLJ8diqGBuzx0oBoIbaQ0CyL2Jj32MQLaYl2vTP0vs0/VcGmMSWNac96Le+d4UAAAAAAAAAAAAAAAAAAAAEA==";
constexpr std::string_view k_example_s_all_ones =
    "h8KLJ8diqGBuzx0oBoIbaQ0CyL2Jj32MQLaYl2vTP0v//////////////////////////////////////////w==";
// The seven signature with S = L.
constexpr std::string_view k_s_is_l =
    "MMBXqCZn7zNqVN+JzG+wWZnPMfikdpROPYNGe+lWogft0/VcGmMSWNac96Le+d4UAAAAAAAAAAAAAAAAAAAAEA==";

// Keys by their y (little-endian, top bit the sign of x). y = 2 and y = 7 have
// no x; y = p + 2 is y = 2 read modulo p.
constexpr std::string_view k_key_y2 = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Setting the sign bit does not give y = 2 a point; the test still expects k_not_a_point.
constexpr std::string_view k_key_y2_sign = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=";
constexpr std::string_view k_key_y7 = "BwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// The test expects this to fail as a point that does not exist, not as an out-of-range encoding.
constexpr std::string_view k_key_y_p_plus_2 = "7////////////////////////////////////////38=";
// Points that do decode: y = 0 (x^2 = -1), y = 2^255 - 1 (18 mod p, sign set),
// and the identity (0, 1) written plainly, with y = p + 1 and with the sign bit
// set although x = 0.
constexpr std::string_view k_key_y0 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// This and k_key_y0 decode, so RefusesKeysThatAreNoCurvePoint expects them to reach the equation
// and fail there.
constexpr std::string_view k_key_all_ones = "//////////////////////////////////////////8=";
// Accepted as a trusted key together with k_identity_signature.
constexpr std::string_view k_key_identity = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// This decodes to the same identity as k_key_identity and is also accepted as a key, so key
// encodings need not use reduced y.
constexpr std::string_view k_key_identity_y_p_plus_1 =
    "7v///////////////////////////////////////38=";
// Accepted as a key even though the sign bit is set while x = 0.
constexpr std::string_view k_key_identity_sign = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=";
// R = the identity and S = 0: for the identity key [S]B - [k]A is the identity
// whatever the message, so this verifies exactly when R is compared by its
// encoding. The same R written with y = p + 1, or with the sign bit set,
// encodes no result of the equation.
constexpr std::string_view k_identity_signature =
    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
// ReportsEachFailureWithItsChain pairs this with the plain identity key and expects the equation
// to fail, because R is matched by its bytes.
constexpr std::string_view k_identity_signature_r_y_p_plus_1 =
    "7v///////////////////////////////////////38AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
// Same as above with the sign bit set, and likewise expected to fail the equation.
constexpr std::string_view k_identity_signature_r_sign =
    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

using Chain = std::vector<std::string>;

// A chain of two links, without the outer "manifest signature verification failed" link that the
// other two chains carry.
const Chain k_not_a_point = {"signature error: Cannot decompress Edwards point",
                             "Cannot decompress Edwards point"};
// Expected for any S at or above L: S = L, S + L and all bits set.
const Chain k_scalar_not_reduced = {"manifest signature verification failed",
                                    "signature error: Cannot use scalar with high-bit set",
                                    "Cannot use scalar with high-bit set"};
// Expected when every decoding and validation step passes but the signature does not match the
// canonical bytes.
const Chain k_equation_failed = {"manifest signature verification failed",
                                 "signature error: Verification equation was not satisfied",
                                 "Verification equation was not satisfied"};

// Aggregate order is size, sha256 text, executable flag.
ManifestFile file(std::uint64_t size, std::string_view sha256, bool executable) {
  return ManifestFile{size, std::string(sha256), executable};
}

// Schema 1, app id "demo" and the fixed creation time are part of every signed message here;
// AnyChangedValueBreaksTheEquation shows that even created_unix + 1 breaks a signature.
Manifest demo_manifest(std::string_view channel, std::string_view version,
                       std::map<std::string, ManifestFile> files = {}) {
  return Manifest{1,          "demo",          std::string(channel), std::string(version),
                  1700000000, std::move(files)};
}

// The two files are listed out of order, but the map sorts its keys, so the canonical bytes put
// "bin/run" before "readme.txt".
Manifest example_manifest() {
  return demo_manifest(
      "stable", "1.0.0",
      {{"readme.txt", file(5, k_hello_sha256, false)}, {"bin/run", file(5, k_hello_sha256, true)}});
}

// Always names algorithm "ed25519" and stores the key text unchanged, so tests can make it differ
// from the trusted text one character at a time.
ManifestSignature signed_by(std::string_view public_key, std::string_view signature) {
  return ManifestSignature{"ed25519", std::string(public_key), std::string(signature)};
}

template <class T>
Chain chain_of(const std::expected<T, Error>& result) {
  // Success maps to an empty chain, so a case that expects success writes {}.
  return result ? Chain{} : result.error().chain();
}

// Writes two lowercase digits per byte, high half first; for byte 0xfb, 0xfb >> 4 = 15 gives 'f'
// and 0xfb & 0xF = 11 gives 'b'.
std::string hex(const std::vector<std::byte>& bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  for (const std::byte b : bytes) {
    const auto value = std::to_integer<unsigned>(b);
    text.push_back(k_digits[value >> 4U]);
    text.push_back(k_digits[value & 0xFU]);
  }
  return text;
}

// Covers empty input, one and two padding characters, "+" and "/" from the standard alphabet, zero
// bytes, and a real 32-byte key.
TEST(Base64, DecodesPaddedStandardAlphabet) {
  struct Case {
    std::string_view text;
    std::string_view bytes_hex;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "66"},
      {"Zm8=", "666f"},
      {"Zm9v", "666f6f"},
      {"Zm9vYmE=", "666f6f6261"},
      {"+/+/", "fbffbf"},
      {"AP8A/w==", "00ff00ff"},
      {k_key, k_key_hex},
  };
  for (const Case& c : cases) {
    const auto bytes = decode_base64(c.text);
    // ASSERT stops the test here, so *bytes below is only read when decoding succeeded.
    ASSERT_TRUE(bytes) << c.text << ": " << bytes.error().message();
    EXPECT_EQ(hex(*bytes), c.bytes_hex) << c.text;
  }
}

// An offset is the zero-based byte index and a symbol is the decimal byte value; in "AA-A" the "-"
// is byte 45 at index 2. For UTF-8 input, only the first byte is reported.
TEST(Base64, ReportsTheFirstBrokenRule) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      // Characters outside the alphabet, first one wins.
      {"AA-A", "Invalid symbol 45, offset 2."},
      {"AA_A", "Invalid symbol 95, offset 2."},
      {"AAAA AAA", "Invalid symbol 32, offset 4."},
      {"A-AAA", "Invalid symbol 45, offset 1."},
      {"\xc3\xa9"
       "AA",
       "Invalid symbol 195, offset 0."},
      {"A!==", "Invalid symbol 33, offset 1."},
      // A stray last character one past whole groups is named before all else.
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"A-AA!", "Invalid symbol 33, offset 4."},
      // "=" where a symbol must stand.
      {"=", "Invalid symbol 61, offset 0."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AA=!", "Invalid symbol 61, offset 2."},
      {"AA==A", "Invalid symbol 61, offset 2."},
      {"AAA==", "Invalid symbol 61, offset 3."},
      {"AAAA=", "Invalid symbol 61, offset 4."},
      {"AAAAA=", "Invalid symbol 61, offset 5."},
      {"AAAA====", "Invalid symbol 61, offset 4."},
      {"AA==AA==", "Invalid symbol 61, offset 2."},
      // A last group of one symbol; the length is the whole text's.
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      // Padding missing or short, checked before the unused bits.
      {"AA", "Invalid padding"},
      {"AB", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AB=", "Invalid padding"},
      {"AAA", "Invalid padding"},
      {"AAAAAA", "Invalid padding"},
      // Unused low bits of the last symbol.
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"AAAAZh==", "Invalid last symbol 104, offset 5."},
  };
  for (const Case& c : cases) {
    // Each error is a one-link chain, so decode_base64 adds no context of its own.
    EXPECT_EQ(chain_of(decode_base64(c.text)), Chain{std::string(c.error)}) << c.text;
  }
}

// The label appears in every message. A base64 failure is wrapped under "decode base64 <label>".
// Text that decodes to the wrong count, including empty text with 0 bytes, gives the "must be N
// bytes, got M" message instead.
TEST(DecodeFixed, RequiresValidTextOfTheExactLength) {
  struct Case {
    std::string_view text;
    std::string_view label;
    std::size_t byte_count;
    Chain chain;
  };
  const Case cases[] = {
      {"Zm9v", "thing", 3, {}},
      {"Zm9v", "trusted public key", 32, {"trusted public key must be 32 bytes, got 3"}},
      {"", "manifest signature", 64, {"manifest signature must be 64 bytes, got 0"}},
      {"Zm9", "manifest signature", 64, {"decode base64 manifest signature", "Invalid padding"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chain_of(decode_fixed(c.text, c.label, c.byte_count)), c.chain) << c.text;
  }
}

// The member order is fixed (schema, app_id, channel, version, created_unix, files), with no
// whitespace and file names sorted.
TEST(CanonicalBytes, ExampleManifestIsByteExact) {
  const auto bytes = canonical_manifest_bytes(example_manifest());
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, R"({"schema":1,"app_id":"demo","channel":"stable","version":"1.0.0",)"
                    R"("created_unix":1700000000,"files":{"bin/run":{"size":5,"sha256":)"
                    R"("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
                    R"("executable":true},"readme.txt":{"size":5,"sha256":)"
                    R"("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
                    R"("executable":false}}})");
  // The byte count, 335, is pinned separately from the content.
  EXPECT_EQ(bytes->size(), 335U);
}

TEST(CanonicalBytes, EscapesOnlyWhatJsonRequires) {
  Manifest manifest{1,
                    "d\xc3\xa9mo-\xe6\xb8\xb8\xe6\x88\x8f",
                    "a/b",
                    "1.0\x01rc \"q\" \\ \b\t\n\f\r \x1f \x7f",
                    18446744073709551615U,
                    {{"B.txt", file(0, k_hello_sha256, false)},
                     {"a/\xc3\xbc.txt", file(18446744073709551615U, k_hello_sha256, true)}}};
  const auto bytes = canonical_manifest_bytes(manifest);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(
      *bytes,
      std::string(R"({"schema":1,"app_id":"d)"
                  "\xc3\xa9mo-\xe6\xb8\xb8\xe6\x88\x8f"
                  R"(","channel":"a/b","version":"1.0\u0001rc \"q\" \\ \b\t\n\f\r \u001f )"
                  "\x7f"
                  R"(","created_unix":18446744073709551615,"files":{"B.txt":{"size":0,)"
                  R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
                  R"("executable":false},"a/)"
                  "\xc3\xbc"
                  R"(.txt":{"size":18446744073709551615,)"
                  R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
                  R"("executable":true}}})"));
}

TEST(CanonicalBytes, InvalidManifestGivesTheValidationErrorUnchanged) {
  Manifest manifest = example_manifest();
  // The ".." component fails validation. Its message comes back as the only link, with no
  // serialisation context added.
  manifest.files["a/../b"] = file(1, k_hello_sha256, false);
  EXPECT_EQ(chain_of(canonical_manifest_bytes(manifest)), Chain{"unsafe path component in a/../b"});
}

// trusted is the configured key text; an empty chain means the case must verify.
struct VerifyCase {
  std::string_view name;
  Manifest manifest;
  ManifestSignature signature;
  std::string_view trusted;
  Chain chain;
};

void expect_verification(const std::vector<VerifyCase>& cases) {
  for (const VerifyCase& c : cases) {
    // On a mismatch, the case name is printed so a failing row can be found in the table.
    EXPECT_EQ(chain_of(verify_manifest_signature(c.manifest, c.signature, c.trusted)), c.chain)
        << c.name;
  }
}

// Each signature here was made with k_key over the canonical bytes of that exact manifest.
// Together the rows cover an empty file map, sorting, non-ASCII text, control characters and "/".
TEST(VerifyManifestSignature, AcceptsSignaturesOverTheCanonicalBytes) {
  expect_verification({
      {"example", example_manifest(), signed_by(k_key, k_example_signature), k_key, {}},
      {"seven", demo_manifest("live", "7"), signed_by(k_key, k_seven_signature), k_key, {}},
      {"no files",
       demo_manifest("live", "1.0.0"),
       signed_by(k_key, "x3+gYBEzP/xYZhKS2KJDlrnhk12ae/"
                        "4ArrwFwoOWnP+Z1CGYDWE8+7jeVVpUtuaRtLaHWa1rOq2WSFbdZfRLBA=="),
       k_key,
       {}},
      {"one file",
       demo_manifest(
           "live", "2.0",
           {{"data/a.bin",
             file(3, "ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc", false)}}),
       signed_by(k_key, "p0uuY4llY97iJ9wwrw7IstNpq06KDvxL93ZWMjE5raawQYq9c6fFVzhlMofk0xJosGwvZrQu2s"
                        "azaCvG7KcDDA=="),
       k_key,
       {}},
      {"two files",
       demo_manifest(
           "live", "3.1",
           {{"bin/tool",
             file(18, "299001868fb8c02fd431c336c6d058f5558c5dff5b5af5e6fe04b870a6a9cbba", true)},
            {"lib/x.so",
             file(4, "3bdbb4fe8397cd2b842430b39ccff01a8663c751945ef5e9a09e267fb8b1d359", false)}}),
       signed_by(k_key, "J3ai28AIzERHVqGBnZoGok9CJ32OCcpeaDXKEB73YHfRhnzuV46q6a5Y5FgRD2t14cvKjdpH6v"
                        "BMlH6Qe+XnCw=="),
       k_key,
       {}},
      {"keys in byte order",
       demo_manifest(
           "live", "1.0.0",
           {{"a.txt",
             file(5, "8c6fb1e9e37a1aea1d308c785192e1a17d71cef08c7f50a68d2e0ab292b2e7f4", false)},
            {"B.txt",
             file(5, "aee610558292023758a4229ddcf75f167c9904313a83cf795232ed7f7e2131c9", false)}}),
       signed_by(k_key, "XsaJ7PM9Xa0jP47YoBOcNiNOFMs6pn91706oU4n66sHNjFxlxkoY+"
                        "aBstVdeAQ4F593nE0680FdE/O4lBhiVBQ=="),
       k_key,
       {}},
      {"non-ASCII",
       Manifest{1,
                "d\xc3\xa9mo-\xe6\xb8\xb8\xe6\x88\x8f",
                "live",
                "\xc3\xbc"
                "ber",
                1700000000,
                {}},
       signed_by(k_key, "p63XBTB8HHcppBY8NrcwMX5XJFgZpaZNgVLQJVWoxkjg4lXDHK41VPhUsbCxygZamTmeJre30/"
                        "vtGfy/KJRuAQ=="),
       k_key,
       {}},
      {"control character",
       demo_manifest("live", "1.0\x01rc"),
       signed_by(k_key, "cmmy3j5HCgqpmnLLeyhYANOm74NthuapCeVlJxFUfpZvbVHQLH+"
                        "PL6PCFgDEi3bfV80bDcQumoFtD0Bi8MTqAQ=="),
       k_key,
       {}},
      {"slash",
       demo_manifest("live", "release/2024-05"),
       signed_by(k_key, "zW5qPuKoJaqPhNCe60cD/"
                        "whNmwVBLOy8dKAOSPRlZS6NbuCHiX1QFYBarW3pWoAzx8LbBNYIEkVcMJBV1cwIDw=="),
       k_key,
       {}},
  });
}

// One signature is accepted for three different manifests under three key texts, so with these
// keys the result does not depend on the message. Key texts that are not in reduced form are still
// accepted.
TEST(VerifyManifestSignature, AcceptsOddButDecodableKeys) {
  constexpr std::string_view small_order_signature =
      "phyoypQfFo/T52Nb7IZvCJhBqArMsa0o+QEFDKvJhsnvjF/2f634SmeFADtRdH49sHJ7zfQqeu98ybESAY32DA==";
  constexpr std::string_view y_is_p = "7f///////////////////////////////////////38=";
  constexpr std::string_view y_is_minus_1_sign = "7P////////////////////////////////////////8=";
  expect_verification({
      {"identity key",
       demo_manifest("live", "odd-identity"),
       signed_by(k_key_identity, small_order_signature),
       k_key_identity,
       {}},
      {"y equal to p",
       demo_manifest("live", "odd-y-equals-p"),
       signed_by(y_is_p, small_order_signature),
       y_is_p,
       {}},
      {"sign bit with x = 0",
       demo_manifest("live", "odd-sign-bit-x-zero"),
       signed_by(y_is_minus_1_sign, small_order_signature),
       y_is_minus_1_sign,
       {}},
      {"identity, plain",
       example_manifest(),
       signed_by(k_key_identity, k_identity_signature),
       k_key_identity,
       {}},
      {"identity, y = p + 1",
       example_manifest(),
       signed_by(k_key_identity_y_p_plus_1, k_identity_signature),
       k_key_identity_y_p_plus_1,
       {}},
      {"identity, sign bit set",
       example_manifest(),
       signed_by(k_key_identity_sign, k_identity_signature),
       k_key_identity_sign,
       {}},
  });
}

// The not-a-point rows stop before the message matters, so k_identity_signature serves only as a
// well-formed 64-byte signature.
TEST(VerifyManifestSignature, RefusesKeysThatAreNoCurvePoint) {
  // Keys that decode get as far as the equation, which then fails.
  expect_verification({
      {"y = 2", example_manifest(), signed_by(k_key_y2, k_identity_signature), k_key_y2,
       k_not_a_point},
      {"y = 2, sign set", example_manifest(), signed_by(k_key_y2_sign, k_identity_signature),
       k_key_y2_sign, k_not_a_point},
      {"y = 7", example_manifest(), signed_by(k_key_y7, k_identity_signature), k_key_y7,
       k_not_a_point},
      {"y = p + 2", example_manifest(), signed_by(k_key_y_p_plus_2, k_identity_signature),
       k_key_y_p_plus_2, k_not_a_point},
      {"y = 0", example_manifest(), signed_by(k_key_y0, k_example_signature), k_key_y0,
       k_equation_failed},
      {"all bits set", example_manifest(), signed_by(k_key_all_ones, k_example_signature),
       k_key_all_ones, k_equation_failed},
  });
}

TEST(VerifyManifestSignature, ReportsEachFailureWithItsChain) {
  const Manifest seven = demo_manifest("live", "7");
  // Keeps a key and signature that would verify, so only the algorithm name decides the outcome.
  // "Ed25519" is refused, so the comparison is case-sensitive.
  auto with_algorithm = [](std::string_view algorithm) {
    ManifestSignature signature = signed_by(k_key, k_seven_signature);
    signature.algorithm = algorithm;
    return signature;
  };
  // Schema 2 fails manifest validation, which lets the rows below place validation between point
  // decoding and the scalar check.
  Manifest schema_two = seven;
  schema_two.schema = 2;
  // Adding a file changes the canonical bytes, so the seven signature no longer satisfies the
  // equation.
  Manifest file_added = seven;
  file_added.files["extra.txt"] =
      file(1, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881", false);
  // A 64-byte text used as the key, identical on both sides, so it passes the text comparison and
  // fails on length with "got 64".
  constexpr std::string_view key_64_bytes = k_seven_signature;

  expect_verification({
      {"capitalised algorithm",
       seven,
       with_algorithm("Ed25519"),
       k_key,
       {"unsupported manifest signature algorithm Ed25519"}},
      {"empty algorithm",
       seven,
       with_algorithm(""),
       k_key,
       {"unsupported manifest signature algorithm "}},
      {"algorithm before key",
       seven,
       ManifestSignature{"rsa", "garbage", "garbage"},
       k_key,
       {"unsupported manifest signature algorithm rsa"}},
      {"other key",
       seven,
       signed_by("VdAs9xuez0cl7ml/KxORPcl+5tl7Cj1OXsj/6Hq71ls=", k_seven_signature),
       k_key,
       {"manifest was signed by an untrusted public key"}},
      {"empty trusted key",
       seven,
       signed_by("", k_seven_signature),
       "",
       {"trusted public key must be 32 bytes, got 0"}},
      {"trusted key without padding",
       seven,
       signed_by("0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4", k_seven_signature),
       "0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4",
       {"decode base64 trusted public key", "Invalid padding"}},
      {"trusted key of 64 bytes",
       seven,
       signed_by(key_64_bytes, k_seven_signature),
       key_64_bytes,
       {"trusted public key must be 32 bytes, got 64"}},
      {"trusted key with = inside",
       seven,
       signed_by("0+6h46InrpFpdkMGhf5G=+ad+VjBrXcG4DDdEul97B4=", k_seven_signature),
       "0+6h46InrpFpdkMGhf5G=+ad+VjBrXcG4DDdEul97B4=",
       {"decode base64 trusted public key", "Invalid symbol 61, offset 20."}},
      {"trusted key of 41 characters",
       seven,
       signed_by("0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97", k_seven_signature),
       "0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97",
       {"decode base64 trusted public key", "Invalid input length: 41"}},
      {"trusted key with trailing bits",
       seven,
       signed_by("0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B5=", k_seven_signature),
       "0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B5=",
       {"decode base64 trusted public key", "Invalid last symbol 53, offset 42."}},
      {"trusted key with trailing line feed",
       seven,
       signed_by("0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4=\n", k_seven_signature),
       "0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4=\n",
       {"decode base64 trusted public key", "Invalid symbol 10, offset 44."}},
      {"signature with -",
       seven,
       signed_by(k_key, "MMBXqCZn7zNqVN+JzG+wWZnPMfikdp-OPYNGe+lWogcDToZLJqimtpOXz8U4bj/A/"
                        "KIhvL7PGUzPcnYD0y6CAQ=="),
       k_key,
       {"decode base64 manifest signature", "Invalid symbol 45, offset 30."}},
      {"signature with = in second place",
       seven,
       signed_by(k_key, "MMBXqCZn7zNqVN+JzG+wWZnPMfikdpROPYNGe+lWogcDToZLJqimtpOXz8U4bj/A/"
                        "KIhvL7PGUzPcnYD0y6CA==="),
       k_key,
       {"decode base64 manifest signature", "Invalid symbol 61, offset 85."}},
      {"signature without padding",
       seven,
       signed_by(k_key, "MMBXqCZn7zNqVN+JzG+wWZnPMfikdpROPYNGe+lWogcDToZLJqimtpOXz8U4bj/A/"
                        "KIhvL7PGUzPcnYD0y6CAQ"),
       k_key,
       {"decode base64 manifest signature", "Invalid padding"}},
      {"signature with trailing bits",
       seven,
       signed_by(k_key, "MMBXqCZn7zNqVN+JzG+wWZnPMfikdpROPYNGe+lWogcDToZLJqimtpOXz8U4bj/A/"
                        "KIhvL7PGUzPcnYD0y6CAR=="),
       k_key,
       {"decode base64 manifest signature", "Invalid last symbol 82, offset 85."}},
      {"signature of 63 bytes",
       seven,
       signed_by(
           k_key,
           "MMBXqCZn7zNqVN+JzG+wWZnPMfikdpROPYNGe+lWogcDToZLJqimtpOXz8U4bj/A/KIhvL7PGUzPcnYD0y6C"),
       k_key,
       {"manifest signature must be 64 bytes, got 63"}},
      {"key decoded before signature",
       seven,
       signed_by("AAA", "y"),
       "AAA",
       {"decode base64 trusted public key", "Invalid padding"}},
      {"signature decoded before point",
       seven,
       signed_by(k_key_y2, "MMBXqCZn7zNqVN+JzG+wWZnPMfikdpROPYNGe+lWogcDToZLJqimtpOXz8U4bj/A/"
                           "KIhvL7PGUzPcnYD0y6CAQ"),
       k_key_y2,
       {"decode base64 manifest signature", "Invalid padding"}},
      {"point before validation", schema_two, signed_by(k_key_y2, k_seven_signature), k_key_y2,
       k_not_a_point},
      {"point before scalar", seven, signed_by(k_key_y2, k_s_is_l), k_key_y2, k_not_a_point},
      {"validation before scalar",
       schema_two,
       signed_by(k_key, k_s_is_l),
       k_key,
       {"unsupported manifest schema 2; expected 1"}},
      {"validation before equation",
       schema_two,
       signed_by(k_key, k_seven_signature),
       k_key,
       {"unsupported manifest schema 2; expected 1"}},
      {"S = L", seven, signed_by(k_key, k_s_is_l), k_key, k_scalar_not_reduced},
      {"S + L", example_manifest(), signed_by(k_key, k_example_s_plus_l), k_key,
       k_scalar_not_reduced},
      {"S all ones", example_manifest(), signed_by(k_key, k_example_s_all_ones), k_key,
       k_scalar_not_reduced},
      {"S = L - 1", example_manifest(), signed_by(k_key, k_example_s_is_l_minus_1), k_key,
       k_equation_failed},
      {"version changed", demo_manifest("live", "7.0.1"), signed_by(k_key, k_seven_signature),
       k_key, k_equation_failed},
      {"file added", file_added, signed_by(k_key, k_seven_signature), k_key, k_equation_failed},
      {"R with y = p + 1", example_manifest(),
       signed_by(k_key_identity, k_identity_signature_r_y_p_plus_1), k_key_identity,
       k_equation_failed},
      {"R with sign bit and x = 0", example_manifest(),
       signed_by(k_key_identity, k_identity_signature_r_sign), k_key_identity, k_equation_failed},
  });
}

TEST(VerifyManifestSignature, OnlyTheExactTrustedTextIsTrusted) {
  // Texts that differ from the trusted one, whether they would decode to the
  // same key, to another, or not at all, are refused before any decoding.
  const std::string key(k_key);
  // The uppercase variant differs from k_key in one character. The empty text is refused as
  // untrusted, not as a length error, because only equal texts go on to be decoded.
  const std::string variants[] = {
      key + "\n",
      key.substr(0, key.size() - 1),
      " " + key,
      key + "=",
      "not base64 at all!",
      "",
      "0+6H46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4=",
  };
  for (const std::string& variant : variants) {
    EXPECT_EQ(chain_of(verify_manifest_signature(example_manifest(),
                                                 signed_by(variant, k_example_signature), k_key)),
              Chain{"manifest was signed by an untrusted public key"})
        << variant;
  }
}

// Every mutation must survive validation and change the canonical bytes. The "sha256 case" row
// turns 'f' into 'F', which shows the digest text is not lowercased before signing.
TEST(VerifyManifestSignature, AnyChangedValueBreaksTheEquation) {
  struct Case {
    std::string_view change;
    std::function<void(Manifest&)> apply;
  };
  const Case cases[] = {
      {"app_id", [](Manifest& m) { m.app_id = "demo2"; }},
      {"channel", [](Manifest& m) { m.channel = "live"; }},
      {"version", [](Manifest& m) { m.version = "1.0.1"; }},
      {"created_unix", [](Manifest& m) { m.created_unix += 1; }},
      {"size", [](Manifest& m) { m.files["bin/run"].size = 6; }},
      {"sha256", [](Manifest& m) { m.files["bin/run"].sha256[0] = '3'; }},
      {"sha256 case", [](Manifest& m) { m.files["bin/run"].sha256[2] = 'F'; }},
      {"executable", [](Manifest& m) { m.files["readme.txt"].executable = true; }},
      {"file removed", [](Manifest& m) { m.files.erase("readme.txt"); }},
      {"file renamed",
       [](Manifest& m) { m.files["README.txt"] = m.files.extract("readme.txt").mapped(); }},
  };
  for (const Case& c : cases) {
    // A fresh manifest for each case, so mutations never build on one another.
    Manifest manifest = example_manifest();
    c.apply(manifest);
    EXPECT_EQ(
        chain_of(verify_manifest_signature(manifest, signed_by(k_key, k_example_signature), k_key)),
        k_equation_failed)
        << c.change;
  }
}

} // namespace
} // namespace ombrel
