/*
 * Exercises manifest parsing, validation, relative-path checks, slash_path and JSON writing.
 * Documents are parsed either from a borrowed byte slice or from an owned byte vector, and two
 * forms are accepted. An object with a "manifest" member is an envelope, which may carry a
 * signature. Any other top-level value is read as a bare legacy manifest. A parse error is
 * compared as a whole chain, with the failing stage first and the reader's message second, while
 * validation errors come back as a single message. Helpers build a valid manifest text and its
 * matching Manifest value, so each case changes one thing and checks the first error it causes.
 */
#include <ombrel/core/manifest.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using ombrel::Manifest;
using ombrel::ManifestEnvelope;
using ombrel::ManifestFile;
using Chain = std::vector<std::string>;
using namespace std::string_view_literals;

// A 64-character lower-case hex string that passes the digest check; cases derive bad digests from
// it by trimming, extending or replacing one character.
const std::string k_digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Views the text's bytes in place, with no trailing NUL, and parses them as a slice.
ombrel::Result<ManifestEnvelope> from_text(std::string_view text) {
  return ombrel::manifest_envelope_from_slice(std::as_bytes(std::span(text.data(), text.size())));
}

// A valid manifest object whose members can be swapped out: `members` is
// spliced in after the fixed ones, so a later duplicate replaces them.
std::string manifest_with(std::string_view members = "") {
  // Every required field is present, so the legacy reader accepts this text on its own. Because a
  // later duplicate wins, appending "schema":2 overrides the schema given here.
  std::string text = R"({"schema":1,"app_id":"demo","channel":"stable","version":"1.0.0",)"
                     R"("created_unix":1700000000,"files":{"bin/run":{"size":5,"sha256":")" +
                     k_digest + R"(","executable":true}})";
  // With no extra members the object closes right after files; an empty string appended after a
  // comma would leave a trailing comma, which the JSON reader refuses.
  if (!members.empty()) {
    text += ",";
    text += members;
  }
  return text + "}";
}

// Replaces the whole files map with a single entry named "a" whose raw text is given, so the entry
// can be malformed in any way.
std::string file_entry(std::string_view entry) {
  return manifest_with(R"("files":{"a":)" + std::string(entry) + "}");
}

// The value that manifest_with() must parse to; both must change together, since whole manifests
// are compared.
Manifest expected_manifest() {
  Manifest manifest;
  manifest.schema = 1;
  manifest.app_id = "demo";
  manifest.channel = "stable";
  manifest.version = "1.0.0";
  manifest.created_unix = 1700000000;
  manifest.files["bin/run"] = ManifestFile{.size = 5, .sha256 = k_digest, .executable = true};
  return manifest;
}

// document is the input text; chain is the full expected error chain, outer context first.
struct FailureCase {
  std::string document;
  Chain chain;
};

TEST(ManifestDocument, RefusesWithTheReadersErrorUnderItsForm) {
  const std::string signature_prefix = R"({"manifest":)" + manifest_with() + R"(,"signature":)";
  // A value that is not JSON fails as "parse manifest json", an object with a "manifest" member
  // fails as "parse manifest envelope", and anything else fails as "parse legacy manifest". Bytes
  // before the value are refused at column 1. Name matching is case-sensitive, so "Manifest" makes
  // a legacy document. Records also accept arrays of exactly their field count. An integer past
  // the u64 range is reported as a float.
  const FailureCase cases[] = {
      // Not JSON.
      {"", {"parse manifest json", "EOF while parsing a value at line 1 column 0"}},
      {"\xEF\xBB\xBF" + manifest_with(),
       {"parse manifest json", "expected value at line 1 column 1"}},
      {"{} x", {"parse manifest json", "trailing characters at line 1 column 4"}},
      {"{}\n\n{}", {"parse manifest json", "trailing characters at line 3 column 1"}},
      {R"({"manifest":{"schema":1,}})",
       {"parse manifest json", "trailing comma at line 1 column 25"}},
      // Envelope form.
      {R"({"manifest":null})",
       {"parse manifest envelope", "invalid type: null, expected struct Manifest"}},
      {R"({"manifest":[]})",
       {"parse manifest envelope", "invalid length 0, expected struct Manifest with 6 elements"}},
      {R"({"manifest":{}})", {"parse manifest envelope", "missing field `schema`"}},
      {signature_prefix + "5}",
       {"parse manifest envelope", "invalid type: integer `5`, expected struct ManifestSignature"}},
      {signature_prefix + "true}",
       {"parse manifest envelope",
        "invalid type: boolean `true`, expected struct ManifestSignature"}},
      {signature_prefix + "[]}",
       {"parse manifest envelope",
        "invalid length 0, expected struct ManifestSignature with 3 elements"}},
      {signature_prefix + R"(["ed25519","k","s","x"]})",
       {"parse manifest envelope", "invalid length 4, expected fewer elements in array"}},
      {signature_prefix + R"({"algorithm":"ed25519","public_key":"k"}})",
       {"parse manifest envelope", "missing field `signature`"}},
      {signature_prefix + R"({"algorithm":1,"public_key":"k","signature":"s"}})",
       {"parse manifest envelope", "invalid type: integer `1`, expected a string"}},
      // Members are read in byte order of their names: "manifest" first.
      {R"({"signature":5,"manifest":5})",
       {"parse manifest envelope", "invalid type: integer `5`, expected struct Manifest"}},
      // Legacy form: any other top-level value.
      {"[]",
       {"parse legacy manifest", "invalid length 0, expected struct Manifest with 6 elements"}},
      {R"([1,"a","c"])",
       {"parse legacy manifest", "invalid length 3, expected struct Manifest with 6 elements"}},
      {R"([1,"a","c","v",0,{},7])",
       {"parse legacy manifest", "invalid length 7, expected fewer elements in array"}},
      {"\"text\"",
       {"parse legacy manifest", "invalid type: string \"text\", expected struct Manifest"}},
      {"5", {"parse legacy manifest", "invalid type: integer `5`, expected struct Manifest"}},
      {"null", {"parse legacy manifest", "invalid type: null, expected struct Manifest"}},
      {"{}", {"parse legacy manifest", "missing field `schema`"}},
      {R"({"schema":1,"files":{}})", {"parse legacy manifest", "missing field `app_id`"}},
      {R"({"Manifest":1})", {"parse legacy manifest", "missing field `schema`"}},
      // Field values.
      {manifest_with(R"("schema":4294967296)"),
       {"parse legacy manifest", "invalid value: integer `4294967296`, expected u32"}},
      {manifest_with(R"("schema":-1)"),
       {"parse legacy manifest", "invalid value: integer `-1`, expected u32"}},
      {manifest_with(R"("schema":1.0)"),
       {"parse legacy manifest", "invalid type: floating point `1.0`, expected u32"}},
      {manifest_with(R"("schema":"1")"),
       {"parse legacy manifest", "invalid type: string \"1\", expected u32"}},
      {manifest_with(R"("created_unix":-1)"),
       {"parse legacy manifest", "invalid value: integer `-1`, expected u64"}},
      {manifest_with(R"("created_unix":18446744073709551616)"),
       {"parse legacy manifest",
        "invalid type: floating point `18446744073709552000.0`, expected u64"}},
      {manifest_with(R"("created_unix":1e3)"),
       {"parse legacy manifest", "invalid type: floating point `1000.0`, expected u64"}},
      {manifest_with(R"("created_unix":null)"),
       {"parse legacy manifest", "invalid type: null, expected u64"}},
      {manifest_with(R"("app_id":5)"),
       {"parse legacy manifest", "invalid type: integer `5`, expected a string"}},
      {manifest_with(R"("version":["1"])"),
       {"parse legacy manifest", "invalid type: sequence, expected a string"}},
      {manifest_with(R"("files":[])"),
       {"parse legacy manifest", "invalid type: sequence, expected a map"}},
      {manifest_with(R"("files":null)"),
       {"parse legacy manifest", "invalid type: null, expected a map"}},
      // File entries.
      {file_entry(R"({"size":5,"sha256":"x"})"),
       {"parse legacy manifest", "missing field `executable`"}},
      {file_entry(R"({"size":10.0,"sha256":"x","executable":true})"),
       {"parse legacy manifest", "invalid type: floating point `10.0`, expected u64"}},
      {file_entry(R"({"size":5,"sha256":"x","executable":"yes"})"),
       {"parse legacy manifest", "invalid type: string \"yes\", expected a boolean"}},
      {file_entry(R"({"size":5,"sha256":"x","executable":1})"),
       {"parse legacy manifest", "invalid type: integer `1`, expected a boolean"}},
      {file_entry("5"),
       {"parse legacy manifest", "invalid type: integer `5`, expected struct ManifestFile"}},
      {file_entry("[]"),
       {"parse legacy manifest", "invalid length 0, expected struct ManifestFile with 3 elements"}},
      {file_entry(R"([1,"x",true,4])"),
       {"parse legacy manifest", "invalid length 4, expected fewer elements in array"}},
      {file_entry(R"({"size":5,"sha256":{},"executable":true})"),
       {"parse legacy manifest", "invalid type: map, expected a string"}},
  };
  // ASSERT ends the test at a case that parses, before error() is read from it; the document is
  // printed to identify the case.
  for (const FailureCase& c : cases) {
    const auto result = from_text(c.document);
    ASSERT_FALSE(result) << c.document;
    EXPECT_EQ(result.error().chain(), c.chain) << c.document;
  }
}

// Within an object, a bad value is reported before any missing field, and
// values are met in byte order of the member names, not in field order;
// arrays report elements in order, before their length.
TEST(ManifestDocument, ReportsTheFirstProblemInReadingOrder) {
  // Traces: in {"version":1,"created_unix":"x"} both values are bad, but created_unix sorts first
  // by bytes, so its error is the one reported. In the files map, "a" sorts before "b", so a's
  // length error wins over b's type error. In the entry whose size is "x" and whose executable is
  // "no", executable is met first.
  const FailureCase cases[] = {
      {R"({"schema":"x"})", {"parse legacy manifest", "invalid type: string \"x\", expected u32"}},
      {R"({"version":1,"created_unix":"x"})",
       {"parse legacy manifest", "invalid type: string \"x\", expected u64"}},
      {R"({"files":{"b":5,"a":[]},"app_id":"x"})",
       {"parse legacy manifest", "invalid length 0, expected struct ManifestFile with 3 elements"}},
      {file_entry(R"({"size":"x","executable":"no"})"),
       {"parse legacy manifest", "invalid type: string \"no\", expected a boolean"}},
      {R"([1,2])", {"parse legacy manifest", "invalid type: integer `2`, expected a string"}},
      {R"([1,"a","c","v",0,5,7])",
       {"parse legacy manifest", "invalid type: integer `5`, expected a map"}},
      {file_entry(R"({"unknown":1})"), {"parse legacy manifest", "missing field `size`"}},
      {file_entry(R"({"executable":true})"), {"parse legacy manifest", "missing field `size`"}},
      {file_entry(R"({"size":1})"), {"parse legacy manifest", "missing field `sha256`"}},
      {R"({"manifest":)" + manifest_with() + R"(,"signature":{}})",
       {"parse manifest envelope", "missing field `algorithm`"}},
      {R"({"manifest":)" + manifest_with() +
           R"(,"signature":{"signature":"s","algorithm":"ed25519"}})",
       {"parse manifest envelope", "missing field `public_key`"}},
  };
  // Same check as above; each case must fail with exactly its listed chain.
  for (const FailureCase& c : cases) {
    const auto result = from_text(c.document);
    ASSERT_FALSE(result) << c.document;
    EXPECT_EQ(result.error().chain(), c.chain) << c.document;
  }
}

// The records are read in the same pass as the syntax, yet a syntax error
// anywhere wins over a bad value met before it; a later member of one name,
// a file entry included, decides alone whether that member is bad; members
// beside a late "manifest" never count.
TEST(ManifestDocument, ReportsAsIfTheWholeTextWereReadFirst) {
  // A complete file entry whose digest "x" fails validation, so it parses and only validate can
  // reject it.
  const std::string good = R"({"size":1,"sha256":"x","executable":false})";
  // Traces: files {"a":good,"a":5} fails because the later 5 alone decides, while {"a":5,"a":good}
  // parses and validation then rejects good's digest. In the last case, the top-level schema and
  // files are bad, but a "manifest" member makes the document an envelope, so only the nested
  // version 7 is reported.
  const FailureCase cases[] = {
      {R"({"schema":"x","app_id":5,})",
       {"parse manifest json", "trailing comma at line 1 column 26"}},
      {R"({"manifest":null} x)",
       {"parse manifest json", "trailing characters at line 1 column 19"}},
      {R"([1,"a","c","v",0,{"f":5},)",
       {"parse manifest json", "EOF while parsing a value at line 1 column 25"}},
      {manifest_with(R"("files":{"a":)" + good + R"(,"a":5})"),
       {"parse legacy manifest", "invalid type: integer `5`, expected struct ManifestFile"}},
      {manifest_with(R"("files":{"b":5,"c":[],"a":true,"a":)" + good + R"(,"b":)" + good + "}"),
       {"parse legacy manifest", "invalid length 0, expected struct ManifestFile with 3 elements"}},
      {manifest_with(R"("files":{"a":5,"a":)" + good + "}"), {"file a has invalid sha256 x"}},
      {R"({"schema":"x","files":5,"manifest":)" + manifest_with(R"("version":7)") + "}",
       {"parse manifest envelope", "invalid type: integer `7`, expected a string"}},
  };
  // Same check as above; each case must fail with exactly its listed chain.
  for (const FailureCase& c : cases) {
    const auto result = from_text(c.document);
    ASSERT_FALSE(result) << c.document;
    EXPECT_EQ(result.error().chain(), c.chain) << c.document;
  }
}

// A consumed document hands its memory back as reading moves on, megabytes
// at a time; what it reads, and where its errors stand, must not change.
TEST(ManifestDocument, AConsumedDocumentReadsLikeASlice) {
  // 25000 entries of about 124 bytes each make roughly 3 MB. Each entry begins on a new line, so
  // line numbers in errors grow with the entry count.
  std::string entries;
  for (int n = 0; n < 25000; ++n) {
    entries += "\n  \"f" + std::to_string(n) + R"(": {"size": 1, "sha256": ")" + k_digest +
               R"(", "executable": false},)";
  }
  // The last entry uses the array form [size, sha256, executable], so edits near the end can be
  // located with rfind.
  const std::string large =
      manifest_with(R"("files": {)" + entries + R"( "last": [2, ")" + k_digest + R"(", true]})");
  std::string misfit = large;
  // Turns size 2 into -2, which is still valid JSON, so the failure is a value error from the
  // legacy reader deep into the text.
  misfit.replace(misfit.rfind("[2,"), 2, "[-2");
  std::string broken = large;
  broken.replace(broken.rfind("true"), 4, "\n  tru");
  // Covers success, a value error, a syntax error, trailing characters, the envelope form of the
  // large text and a small document, so both outcomes are compared.
  const std::string documents[] = {
      large, misfit, broken, large + "\n\n x", R"({"manifest":)" + large + "}", manifest_with(),
  };
  for (const std::string& document : documents) {
    const auto bytes = std::as_bytes(std::span(document.data(), document.size()));
    // The slice parse is the reference; the consumed parse gets its own copy of the bytes as a
    // vector.
    const auto expected = ombrel::manifest_envelope_from_slice(bytes);
    const auto consumed =
        ombrel::manifest_envelope_from_document(std::vector<std::byte>(bytes.begin(), bytes.end()));
    // Outcomes must match first, so the comparisons below read only the side that exists.
    ASSERT_EQ(consumed.has_value(), expected.has_value()) << document.size();
    if (expected) {
      EXPECT_EQ(consumed->manifest, expected->manifest);
    } else {
      EXPECT_EQ(consumed.error().chain(), expected.error().chain());
    }
  }
  // Pins the actual errors too, so the two readers cannot agree on a wrong answer.
  EXPECT_EQ(from_text(misfit).error().chain(),
            (Chain{"parse legacy manifest", "invalid value: integer `-2`, expected u64"}));
  EXPECT_EQ(from_text(broken).error().chain(),
            (Chain{"parse manifest json", "expected ident at line 25002 column 6"}));
}

TEST(ManifestDocument, ValidationErrorsComeUnwrapped) {
  // Validation runs after a successful parse and its message carries no stage context. An envelope
  // with a blank app_id still gives only "manifest app_id is empty".
  const FailureCase cases[] = {
      {manifest_with(R"("schema":2)"), {"unsupported manifest schema 2; expected 1"}},
      {R"({"manifest":)" + manifest_with(R"("app_id":" \t")") + "}", {"manifest app_id is empty"}},
      {manifest_with(R"("files":{"a/../b":{"size":1,"sha256":"x","executable":false}})"),
       {"unsafe path component in a/../b"}},
      {manifest_with(R"("files":{"a":{"size":1,"sha256":"x","executable":false}})"),
       {"file a has invalid sha256 x"}},
  };
  for (const FailureCase& c : cases) {
    const auto result = from_text(c.document);
    ASSERT_FALSE(result) << c.document;
    EXPECT_EQ(result.error().chain(), c.chain) << c.document;
  }
}

TEST(ManifestDocument, EnvelopeAndLegacyFormsGiveTheSameManifest) {
  // Each document must give exactly expected_manifest() and no signature; "signature":null also
  // counts as none. The array form lists fields in order: schema, app_id, channel, version,
  // created_unix, files. Escapes inside strings are decoded, and unknown members such as "mode"
  // are skipped.
  const std::string documents[] = {
      manifest_with(),
      R"({"manifest":)" + manifest_with() + "}",
      R"({"manifest":)" + manifest_with() + R"(,"signature":null})",
      // Top-level members beside "manifest" are ignored, manifest fields too.
      R"({"schema":7,"manifest":)" + manifest_with() + R"(,"files":5,"extra":[1]})",
      // Array forms, unknown members, other whitespace and escapes.
      R"( [1, "demo", "st\u0061ble", "1.0.0", 1700000000,
           {"bin/run": [5, ")" +
          k_digest + R"(", true]}] )",
      manifest_with(R"("extra":{"x":1})") + " \n\t\r",
      manifest_with(R"("files":{"bin/run":{"mode":"0755","executable":true,"sha256":")" + k_digest +
                    R"(","size":5}})"),
  };
  for (const std::string& document : documents) {
    const auto result = from_text(document);
    ASSERT_TRUE(result) << document << ": " << result.error().message();
    EXPECT_EQ(result->manifest, expected_manifest()) << document;
    EXPECT_FALSE(result->signature.has_value()) << document;
  }
}

TEST(ManifestDocument, KeepsTheSignatureAsRead) {
  // Signature strings are kept as read: the algorithm's case, a leading space and an escaped
  // newline are not normalised, and the unknown member "x" is skipped.
  const auto result = from_text(
      R"({"signature":{"public_key":" k=\n","signature":"s","algorithm":"Ed25519","x":1},)"
      R"("manifest":)" +
      manifest_with() + "}");
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->signature.has_value());
  EXPECT_EQ(result->signature->algorithm, "Ed25519");
  EXPECT_EQ(result->signature->public_key, " k=\n");
  EXPECT_EQ(result->signature->signature, "s");

  // The array form maps by position to algorithm, public_key and signature.
  const auto array_form =
      from_text(R"({"manifest":)" + manifest_with() + R"(,"signature":["ed25519","k","s"]})");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->signature->algorithm, "ed25519");
  EXPECT_EQ(array_form->signature->signature, "s");
}

TEST(ManifestDocument, LaterDuplicateMemberWins) {
  // The earlier "bad" schema is overwritten by 1 before any type error is raised, so only final
  // values are checked; a top-level "manifest" of 5 is likewise replaced.
  const auto result =
      from_text(manifest_with(R"("version":"x","schema":"bad","schema":1,"version":"2")"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->manifest.version, "2");

  const auto envelope = from_text(R"({"manifest":5,"manifest":)" + manifest_with() + "}");
  EXPECT_TRUE(envelope);
}

TEST(ManifestDocument, EveryMemberOfFilesIsAnEntryInByteOrder) {
  // An entry with a valid digest, so validation passes and only key handling is tested.
  const auto entry = R"({"size":1,"sha256":")" + k_digest + R"(","executable":false})";
  // A member named "size" inside files is a path, not a field.
  const auto result = from_text(manifest_with(R"("files":{"a.txt":)" + entry + R"(,"size":)" +
                                              entry + R"(,"B.txt":)" + entry + "}"));
  ASSERT_TRUE(result) << result.error().message();
  std::vector<std::string> keys;
  for (const auto& [path, file] : result->manifest.files) {
    keys.push_back(path);
  }
  // Keys come back in byte order, so upper-case B sorts before lower-case a.
  EXPECT_EQ(keys, (std::vector<std::string>{"B.txt", "a.txt", "size"}));
}

TEST(ManifestDocument, TextFieldsKeepTheirWhitespace) {
  // Parsing keeps whitespace and empty strings as read, and validate accepts them here, since a
  // padded app_id is not blank.
  const auto result = from_text(manifest_with(R"("app_id":" game ","version":"","files":{})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->manifest.app_id, " game ");
  EXPECT_EQ(result->manifest.version, "");
  EXPECT_TRUE(result->manifest.files.empty());
}

// string_view keeps embedded NULs, so the cases below can hold them.
struct PathCase {
  std::string_view path;
  std::string_view error; // empty: valid
};

TEST(RelativePath, RefusesEmptyAbsoluteAndEscapingPaths) {
  // In these cases, only an empty path, a leading slash, a first component of ".", any ".."
  // component or an embedded NUL is refused. Repeated or trailing slashes, an inner or final ".",
  // backslashes and "C:" pass, since only "/" separates components.
  const PathCase cases[] = {
      {"a", ""},
      {"a/./b", ""},
      {"a//b", ""},
      {"a/b/", ""},
      {"a/.", ""},
      {"a\\..\\b", ""},
      {"C:/x", ""},
      {"...", ""},
      {"..a", ""},
      {".hidden/a..", ""},
      {"", "empty relative path"},
      {"/a", "absolute paths are not allowed: /a"},
      {"//a", "absolute paths are not allowed: //a"},
      {"/", "absolute paths are not allowed: /"},
      {".", "unsafe path component in ."},
      {"./a", "unsafe path component in ./a"},
      {".//a", "unsafe path component in .//a"},
      {"..", "unsafe path component in .."},
      {"a/../b", "unsafe path component in a/../b"},
      {"a/..", "unsafe path component in a/.."},
      {"a//../", "unsafe path component in a//../"},
      // Cut at the NUL, the path would name another file.
      {"options.cfg\0x"sv, "unsafe path component in options.cfg\0x"sv},
      {"\0"sv, "unsafe path component in \0"sv},
      {"a/b\0/c"sv, "unsafe path component in a/b\0/c"sv},
  };
  // A case with an empty error must pass; otherwise the chain must be exactly that one message.
  for (const PathCase& c : cases) {
    const auto status = ombrel::validate_relative_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.path << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.path;
      EXPECT_EQ(status.error().chain(), Chain{std::string(c.error)}) << c.path;
    }
  }
}

// Adds a second, non-executable file so ordering and per-entry checks see more than one entry.
Manifest valid_manifest() {
  Manifest manifest = expected_manifest();
  manifest.files["readme.txt"] = ManifestFile{.size = 5, .sha256 = k_digest, .executable = false};
  return manifest;
}

// name labels failures; manifest is checked by validate.
struct ValidationCase {
  std::string_view name;
  Manifest manifest;
  std::string error; // empty: valid
};

// Takes a captureless lambda as a function pointer and applies one edit to a fresh valid manifest,
// so each case differs by that edit alone.
Manifest changed(void (*change)(Manifest&)) {
  Manifest manifest = valid_manifest();
  change(manifest);
  return manifest;
}

TEST(ManifestValidate, ReportsTheFirstBrokenRule) {
  const ManifestFile bad_hash{.size = 1, .sha256 = "xyz", .executable = false};
  // The order shown is schema, app_id, channel, then file entries in key order, with each path
  // checked before its hash. For example, "a/../y" sorts before "b/x", so its path error is
  // reported even though b/x has a bad digest. A digest passes with 64 hex digits in either case;
  // 64 bytes holding a non-hex character still fail.
  const ValidationCase cases[] = {
      {"valid", valid_manifest(), ""},
      {"empty files and version", changed([](Manifest& m) {
         m.files.clear();
         m.version.clear();
       }),
       ""},
      {"schema first", changed([](Manifest& m) {
         m.schema = 2;
         m.app_id = "";
         m.channel = "";
         m.files[""] = {};
       }),
       "unsupported manifest schema 2; expected 1"},
      {"schema 0", changed([](Manifest& m) { m.schema = 0; }),
       "unsupported manifest schema 0; expected 1"},
      {"schema max", changed([](Manifest& m) { m.schema = 4294967295; }),
       "unsupported manifest schema 4294967295; expected 1"},
      {"app_id before channel", changed([](Manifest& m) {
         m.app_id = "   ";
         m.channel = "";
       }),
       "manifest app_id is empty"},
      {"app_id no-break space", changed([](Manifest& m) { m.app_id = "\xC2\xA0"; }),
       "manifest app_id is empty"},
      {"app_id padded", changed([](Manifest& m) { m.app_id = " game "; }), ""},
      {"channel blank", changed([](Manifest& m) { m.channel = "\t\n\xE3\x80\x80"; }),
       "manifest channel is empty"},
      {"first entry in key order", changed([](Manifest& m) {
         m.files["b/x"] = ManifestFile{.size = 1, .sha256 = "xyz", .executable = false};
         m.files["a/../y"] = ManifestFile{.size = 1, .sha256 = k_digest, .executable = false};
       }),
       "unsafe path component in a/../y"},
      {"path before hash", changed([](Manifest& m) {
         m.files["/abs"] = ManifestFile{.size = 1, .sha256 = "xyz", .executable = false};
       }),
       "absolute paths are not allowed: /abs"},
      {"empty key", changed([](Manifest& m) { m.files[""] = ManifestFile{.sha256 = k_digest}; }),
       "empty relative path"},
      {"upper-case digest", changed([](Manifest& m) {
         m.files["bin/run"].sha256 =
             "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";
       }),
       ""},
      {"63 digits", changed([](Manifest& m) { m.files["bin/run"].sha256.pop_back(); }),
       "file bin/run has invalid sha256 " + k_digest.substr(0, 63)},
      {"65 digits", changed([](Manifest& m) { m.files["bin/run"].sha256 += "0"; }),
       "file bin/run has invalid sha256 " + k_digest + "0"},
      {"letter g", changed([](Manifest& m) { m.files["bin/run"].sha256[10] = 'g'; }),
       "file bin/run has invalid sha256 " + k_digest.substr(0, 10) + "g" + k_digest.substr(11)},
      {"64 bytes with a two-byte character", changed([](Manifest& m) {
         m.files["bin/run"].sha256 = k_digest.substr(0, 62) + "\xC3\xA9";
       }),
       "file bin/run has invalid sha256 " + k_digest.substr(0, 62) + "\xC3\xA9"},
  };
  // An empty error means the manifest must pass; otherwise the single message must match.
  for (const ValidationCase& c : cases) {
    const auto status = c.manifest.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().chain(), Chain{c.error}) << c.name;
    }
  }
}

TEST(ManifestValidate, BlankMeansOnlyUnicodeWhiteSpace) {
  // Every White_Space character, UTF-8 encoded.
  const std::string_view white[] = {"\t",           "\n",           "\v",
                                    "\f",           "\r",           " ",
                                    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                    "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                    "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Surrounded by spaces, each character must still leave app_id blank, so validate fails.
  for (const std::string_view text : white) {
    Manifest manifest = valid_manifest();
    manifest.app_id = " " + std::string(text) + " ";
    const auto status = manifest.validate();
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().message(), "manifest app_id is empty");
  }
  // Neighbours that are not white space, and bytes that only look like it
  // when misread: a lone 0x85 and an overlong space.
  const std::string_view other[] = {"\x08",         "\x0E",         "\x1F",         "\xC2\x84",
                                    "\xC2\x86",     "\xE1\xA0\x8E", "\xE2\x80\x8B", "\xE2\x81\xA0",
                                    "\xEF\xBB\xBF", "\x85",         "\xC0\xA0"};
  // Set alone, each must leave app_id non-blank, so validate succeeds.
  for (const std::string_view text : other) {
    Manifest manifest = valid_manifest();
    manifest.app_id = std::string(text);
    EXPECT_TRUE(manifest.validate()) << text;
  }
}

TEST(SlashPath, JoinsComponentsWithSlashes) {
  // slash_path drops repeated slashes, inner "." components and a trailing slash. It keeps "..", a
  // leading "." and an all-dot result such as "./." becoming ".". Each invalid byte becomes one
  // three-byte sequence, while valid UTF-8 is copied unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b/c", "a/b/c"},
      {"a//b/./c/", "a/b/c"},
      {"", ""},
      {"./a", "./a"},
      {"./.", "."},
      {"a/../b", "a/../b"},
      {"dir/\xFF\xFEname", "dir/\xEF\xBF\xBD\xEF\xBF\xBDname"},
      {"a/\xC3(", "a/\xEF\xBF\xBD("},
      {"\xE2\x82\xAC.txt", "\xE2\x82\xAC.txt"},
  };
  for (const auto& [path, slashed] : cases) {
    EXPECT_EQ(ombrel::slash_path(std::filesystem::path(path)), slashed) << path;
  }
}

TEST(ManifestJson, CompactFormFollowsFieldAndKeyOrder) {
  // The added entry's digest holds a quote, a control byte, a slash and UTF-8 to test escaping;
  // write_json does not validate.
  Manifest manifest = valid_manifest();
  manifest.files["B.txt"] =
      ManifestFile{.size = 0, .sha256 = "a\"\x01/\xC3\xA9", .executable = false};
  std::string out;
  ombrel::json::Writer writer(out, ombrel::json::Style::compact);
  write_json(writer, manifest);
  // Fields are written in declaration order and files keys in byte order, with no spaces. Only the
  // quote and the control byte are escaped; "/" and UTF-8 bytes are written as is.
  EXPECT_EQ(out, R"({"schema":1,"app_id":"demo","channel":"stable","version":"1.0.0",)"
                 R"("created_unix":1700000000,"files":{"B.txt":{"size":0,"sha256":"a\"\u0001/)"
                 "\xC3\xA9"
                 R"(","executable":false},"bin/run":{"size":5,"sha256":")" +
                     k_digest + R"(","executable":true},"readme.txt":{"size":5,"sha256":")" +
                     k_digest + R"(","executable":false}}})");
}

TEST(ManifestJson, FileEntryPrettyForm) {
  std::string out;
  ombrel::json::Writer writer(out, ombrel::json::Style::pretty);
  // The largest u64 must be written in full digits, not as a float.
  write_json(writer,
             ManifestFile{.size = 18446744073709551615ULL, .sha256 = "ab", .executable = true});
  // The pretty form puts each member on its own line, indented by two spaces, with ": " after each
  // name and no trailing newline.
  EXPECT_EQ(
      out,
      "{\n  \"size\": 18446744073709551615,\n  \"sha256\": \"ab\",\n  \"executable\": true\n}");
}

} // namespace
