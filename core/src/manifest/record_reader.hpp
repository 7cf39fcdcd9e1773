#pragma once

#include "json/pull.hpp"

#include <ombrel/core/error.hpp>
#include <ombrel/core/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::detail {

using json::detail::Kind;
using json::detail::Pull;

// Why a value does not fit the record it is read into. Kept apart from
// syntax errors: those end reading at once and win over any misfit wherever
// they stand in the text, so a misfit is only reported once the whole text
// has been read.
struct Misfit {
  Error error;
};
template <class T>
using Fitted = std::expected<T, Misfit>;
using Fit = Fitted<void>;

[[nodiscard]] std::unexpected<Misfit> misfit(std::string message);
// "invalid type: {found}, expected {expected}".
[[nodiscard]] std::unexpected<Misfit> invalid_type(const json::Value& found,
                                                   std::string_view expected);

// The next value when it is a scalar; an array or object is read past and
// stands as an empty one, which is all a misfit message names of it.
[[nodiscard]] Result<json::Value> read_scalar_or_shape(Pull& in);

[[nodiscard]] Fitted<std::uint32_t> read_u32(const json::Value& value);
[[nodiscard]] Fitted<std::uint64_t> read_u64(const json::Value& value);
[[nodiscard]] Fitted<std::string> read_string(json::Value&& value);
[[nodiscard]] Fitted<bool> read_bool(const json::Value& value);

// Stores a value that fits, or passes its misfit on.
template <class T, class U>
Fit store(T& field, Fitted<U>&& value) {
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  field = std::move(*value);
  return {};
}

enum class Presence { required, optional };

// One field of a record: its JSON name and how the next value of the text is
// read into it.
template <class Record>
struct Field {
  std::string_view name;
  Result<Fit> (*read)(Record&, Pull&);
  Presence presence = Presence::required;
};

// A record read from the members of an object as they come. Of two members
// with one name the later counts, misfit or not. Misfits are reported as if
// members were visited in byte order of their names, then missing fields in
// declaration order.
template <class Record>
class ObjectFields {
public:
  explicit ObjectFields(std::span<const Field<Record>> fields) : m_fields(fields) {}

  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const {
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
      if (m_fields[i].name == name) {
        return i;
      }
    }
    return std::nullopt;
  }

  // Reads the value of the member that names field `index`.
  [[nodiscard]] Status read(std::size_t index, Pull& in) {
    Fit fit = OMBREL_TRY(m_fields[index].read(m_record, in));
    m_seen[index] = true;
    m_misfits[index].reset();
    if (!fit) {
      m_misfits[index] = std::move(fit).error();
    }
    return {};
  }

  [[nodiscard]] Fitted<Record> finish() && {
    const Misfit* first = nullptr;
    std::string_view first_name;
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
      if (m_misfits[i] && (first == nullptr || m_fields[i].name < first_name)) {
        first = &*m_misfits[i];
        first_name = m_fields[i].name;
      }
    }
    if (first != nullptr) {
      return std::unexpected(*first);
    }
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
      if (!m_seen[i] && m_fields[i].presence == Presence::required) {
        return misfit("missing field `" + std::string(m_fields[i].name) + "`");
      }
    }
    return std::move(m_record);
  }

private:
  static constexpr std::size_t k_max_fields = 6;

  std::span<const Field<Record>> m_fields;
  Record m_record{};
  std::array<bool, k_max_fields> m_seen{};
  std::array<std::optional<Misfit>, k_max_fields> m_misfits{};
};

// Reads a record from an object (members matched by exact name, others
// ignored) or from an array (elements are the fields in declaration order,
// reported in order, before the array's length).
template <class Record>
[[nodiscard]] Result<Fitted<Record>> read_record(Pull& in, std::string_view name,
                                                 std::span<const Field<Record>> fields) {
  const Kind kind = OMBREL_TRY(in.peek_value());
  if (kind == Kind::object) {
    OMBREL_TRY(in.enter());
    ObjectFields<Record> record(fields);
    while (const auto member = OMBREL_TRY(in.next_member())) {
      if (const auto index = record.find(*member)) {
        OMBREL_TRY(record.read(*index, in));
      } else {
        OMBREL_TRY(in.skip_value());
      }
    }
    return std::move(record).finish();
  }
  if (kind == Kind::array) {
    OMBREL_TRY(in.enter());
    Record record{};
    std::optional<Misfit> first_misfit;
    std::size_t count = 0;
    while (OMBREL_TRY(in.next_element())) {
      if (count < fields.size() && !first_misfit) {
        Fit fit = OMBREL_TRY(fields[count].read(record, in));
        if (!fit) {
          first_misfit = std::move(fit).error();
        }
      } else {
        OMBREL_TRY(in.skip_value());
      }
      ++count;
    }
    if (first_misfit) {
      return Fitted<Record>(std::unexpected(std::move(*first_misfit)));
    }
    if (count < fields.size()) {
      return Fitted<Record>(misfit("invalid length " + std::to_string(count) +
                                   ", expected struct " + std::string(name) + " with " +
                                   std::to_string(fields.size()) + " elements"));
    }
    if (count > fields.size()) {
      return Fitted<Record>(
          misfit("invalid length " + std::to_string(count) + ", expected fewer elements in array"));
    }
    return Fitted<Record>(std::move(record));
  }
  const json::Value found = OMBREL_TRY(in.scalar());
  return Fitted<Record>(invalid_type(found, "struct " + std::string(name)));
}

} // namespace ombrel::detail
