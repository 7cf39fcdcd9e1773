// Coverage-guided fuzz target: any byte sequence must come back as a manifest
// or an error, never as a crash, a hang or a read outside the input.
#include <ombrel/core/json_reader.hpp>
#include <ombrel/core/manifest.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

// Names every scalar, so the message formatting (floats in particular) is
// exercised on whatever the reader produced.
void describe_all(const ombrel::json::Value& value) {
  if (const auto* array = value.get_if<ombrel::json::Array>()) {
    for (const auto& element : *array) {
      describe_all(element);
    }
  } else if (const auto* object = value.get_if<ombrel::json::Object>()) {
    for (const auto& [name, member] : *object) {
      describe_all(member);
    }
  } else {
    (void)ombrel::json::describe(value);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  if (const auto value = ombrel::json::parse(bytes)) {
    describe_all(*value);
  }
  if (const auto envelope = ombrel::manifest_envelope_from_slice(bytes)) {
    // A returned manifest has been validated; saying otherwise is a bug.
    if (!envelope->manifest.validate()) {
      std::abort();
    }
  }
  return 0;
}
