#pragma once

#include <string>
#include <string_view>

// Object keys and query values spelled in addresses exactly as S3 signs
// them: RFC 3986's unreserved characters kept, every other byte "%XX" in
// upper case.
namespace ombrel::objstore {

// Keeps "/" too, so that a key reads as a path: "a b/c+d" -> "a%20b/c%2Bd".
[[nodiscard]] std::string encode_key(std::string_view key);

// Encodes "/" as well, for a query parameter's value.
[[nodiscard]] std::string encode_query_value(std::string_view value);

} // namespace ombrel::objstore
