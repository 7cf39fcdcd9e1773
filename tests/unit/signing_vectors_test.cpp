#include <ombrel/core/json_reader.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/core/signing.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The signing vectors in tests/data, taken from document bytes to outcome the way a
// run does it: parse and validate the document, then apply the signature
// policy for a run on channel "live" with a trusted key given (an empty key
// counts as given).
namespace ombrel {
namespace {

using Chain = std::vector<std::string>;

struct Vector {
  std::string name;
  std::string document;
  std::string trusted_key;
  Chain expected; // empty for "ok"
};

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

const json::Value* member(const json::Value& value, std::string_view name) {
  const auto* object = value.get_if<json::Object>();
  if (object == nullptr) {
    return nullptr;
  }
  const auto found = object->find(name);
  return found == object->end() ? nullptr : &found->second;
}

const std::string* string_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found == nullptr ? nullptr : found->get_if<std::string>();
}

// The expectation is the text "ok" or {"exit": 1, "error_chain": [...]}.
Result<Chain> expected_chain(const json::Value& expect) {
  if (const auto* text = expect.get_if<std::string>()) {
    if (*text == "ok") {
      return Chain{};
    }
    return fail("unknown expectation " + *text);
  }
  const json::Value* chain = member(expect, "error_chain");
  const auto* links = chain == nullptr ? nullptr : chain->get_if<json::Array>();
  if (links == nullptr || links->empty()) {
    return fail("expectation without an error chain");
  }
  Chain messages;
  for (const json::Value& link : *links) {
    const auto* message = link.get_if<std::string>();
    if (message == nullptr) {
      return fail("error chain link that is not a string");
    }
    messages.push_back(*message);
  }
  return messages;
}

Result<std::vector<Vector>> load_vectors(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail("open " + path.string());
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  const std::string text = std::move(contents).str();
  const json::Value root =
      OMBREL_TRY_CONTEXT(json::parse(bytes_of(text)), "parse " + path.string());
  const auto* cases = root.get_if<json::Array>();
  if (cases == nullptr) {
    return fail(path.string() + " does not hold a list of cases");
  }
  std::vector<Vector> vectors;
  for (const json::Value& entry : *cases) {
    const std::string* name = string_member(entry, "name");
    const std::string* document = string_member(entry, "document");
    const std::string* trusted_key = string_member(entry, "trusted_key");
    const json::Value* expect = member(entry, "expect");
    if (name == nullptr || document == nullptr || trusted_key == nullptr || expect == nullptr) {
      return fail("a case lacks name, document, trusted_key or expect");
    }
    Chain expected = OMBREL_TRY_CONTEXT(expected_chain(*expect), "case " + *name);
    vectors.push_back(Vector{*name, *document, *trusted_key, std::move(expected)});
  }
  return vectors;
}

// What a run on channel "live" with `trusted_key` given does with the document
// up to and including the signature check.
Status check_document(std::string_view document, std::string_view trusted_key) {
  const ManifestEnvelope envelope = OMBREL_TRY(manifest_envelope_from_slice(bytes_of(document)));
  if (!envelope.signature) {
    return fail("channel 'live' is unsigned, but a trusted public key was provided");
  }
  return verify_manifest_signature(envelope.manifest, *envelope.signature, trusted_key);
}

TEST(SigningVectors, EachDocumentGivesItsExpectedOutcome) {
  const auto vectors =
      load_vectors(std::filesystem::path(OMBREL_TESTDATA_DIR) / "signing-vectors.json");
  ASSERT_TRUE(vectors) << testing::PrintToString(vectors.error().chain());
  ASSERT_FALSE(vectors->empty());
  for (const Vector& vector : *vectors) {
    const Status outcome = check_document(vector.document, vector.trusted_key);
    EXPECT_EQ(outcome ? Chain{} : outcome.error().chain(), vector.expected) << vector.name;
  }
}

} // namespace
} // namespace ombrel
