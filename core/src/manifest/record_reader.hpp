#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::detail {

// "invalid type: {found}, expected {expected}".
[[nodiscard]] std::unexpected<Error> invalid_type(const json::Value& found,
                                                  std::string_view expected);

[[nodiscard]] Result<std::uint32_t> read_u32(const json::Value& value);
[[nodiscard]] Result<std::uint64_t> read_u64(const json::Value& value);
[[nodiscard]] Result<std::string> read_string(json::Value&& value);
[[nodiscard]] Result<bool> read_bool(const json::Value& value);

enum class Presence { required, optional };

// One field of a record: its JSON name and how a value is stored into it.
template <class Record> struct Field {
  std::string_view name;
  Status (*read)(Record&, json::Value&&);
  Presence presence = Presence::required;
};

// Reads a record from an object (members matched by exact name, others
// ignored, visited in the object's key order) or from an array (elements
// are the fields in declaration order). Strings are moved out of `value`.
template <class Record>
[[nodiscard]] Result<Record> read_record(json::Value&& value, std::string_view name,
                                         std::span<const Field<Record>> fields) {
  Record record{};
  if (auto* object = std::get_if<json::Object>(&value.data)) {
    std::uint32_t seen = 0;
    for (auto& [member_name, member] : *object) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == member_name) {
          OMBREL_TRY(fields[i].read(record, std::move(member)));
          seen |= 1U << i;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if ((seen & (1U << i)) == 0 && fields[i].presence == Presence::required) {
        return fail("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return record;
  }
  if (auto* array = std::get_if<json::Array>(&value.data)) {
    const std::string count = std::to_string(array->size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i == array->size()) {
        return fail("invalid length " + count + ", expected struct " + std::string(name) +
                    " with " + std::to_string(fields.size()) + " elements");
      }
      OMBREL_TRY(fields[i].read(record, std::move((*array)[i])));
    }
    if (array->size() > fields.size()) {
      return fail("invalid length " + count + ", expected fewer elements in array");
    }
    return record;
  }
  return invalid_type(value, "struct " + std::string(name));
}

} // namespace ombrel::detail
