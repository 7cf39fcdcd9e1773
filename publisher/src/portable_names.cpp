#include <ombrel/publisher/portable_names.hpp>

#include <ombrel/core/utf8.hpp>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace ombrel::publish {
namespace {

using NormalizerInstance = const icu::Normalizer2* (*)(UErrorCode&);

// Fails only when ICU's data cannot be loaded.
Result<icu::UnicodeString> normalized(NormalizerInstance instance, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = instance(status);
  icu::UnicodeString result;
  if (U_SUCCESS(status)) {
    result = form->normalize(text, status);
  }
  if (U_FAILURE(status)) {
    return fail(std::string("normalize Unicode text: ") + u_errorName(status));
  }
  return result;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Canonical equivalence: the form that decides whether two names are one name
// to a normalizing file system.
Result<std::string> nfc_form(std::string_view text) {
  return to_utf8(OMBREL_TRY(normalized(icu::Normalizer2::getNFCInstance, from_utf8(text))));
}

// Canonically equivalent and equal under simple case folding, code point by
// code point, the way case-insensitive file systems compare names (so "ß" and
// "ss" stay apart).
Result<std::string> portable_form(std::string_view text) {
  // ASCII is its own NFD and NFC, and folds to lower case: most trees hold
  // nothing else, and going through ICU for each name slowed every release.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string folded(text);
    std::ranges::transform(folded, folded.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return folded;
  }
  const icu::UnicodeString decomposed =
      OMBREL_TRY(normalized(icu::Normalizer2::getNFDInstance, from_utf8(text)));
  icu::UnicodeString folded;
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    folded.append(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    i += U16_LENGTH(c);
  }
  return to_utf8(OMBREL_TRY(normalized(icu::Normalizer2::getNFCInstance, folded)));
}

std::string clash(const std::filesystem::path& root, const std::string& first,
                  const std::string& second, bool same_normalized) {
  const std::string both = display_path(root / first) + " and " + display_path(root / second);
  if (same_normalized) {
    return both + " differ only in Unicode normalization; a file system that normalizes names "
                  "would take them for one";
  }
  return both + " differ only in letter case; a case-insensitive file system would take them "
                "for one";
}

// What the patcher adds to a file's name for its part file: "." and 12 digest
// characters before, ".part" after.
constexpr std::size_t k_part_file_addition = 1 + 12 + 5;

} // namespace

std::string unholdable_name_problem(std::string_view name, FileType type) {
  const std::string size = std::to_string(name.size());
  if (type == FileType::regular && name.size() + k_part_file_addition > k_name_max) {
    return "has a name of " + size + " bytes: the part file a patcher downloads it into adds " +
           std::to_string(k_part_file_addition) + " and would pass the " +
           std::to_string(k_name_max) + " bytes a file name can hold";
  }
  if (name.size() > k_name_max) {
    return "has a name of " + size + " bytes, more than the " + std::to_string(k_name_max) +
           " bytes a file name can hold";
  }
  return {};
}

Result<std::vector<std::string>> find_name_clashes(const std::vector<std::string>& keys,
                                                   const std::filesystem::path& root) {
  // Directories count too: "Data/a" and "data/b" would share one directory.
  std::set<std::string> paths;
  for (const std::string& key : keys) {
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      paths.insert(key.substr(0, slash));
    }
    paths.insert(key);
  }
  std::map<std::string, std::string> by_form;
  std::vector<std::string> clashes;
  for (const std::string& path : paths) {
    const auto [seen, inserted] = by_form.emplace(OMBREL_TRY(portable_form(path)), path);
    if (!inserted) {
      const bool same_normalized = OMBREL_TRY(nfc_form(seen->second)) == OMBREL_TRY(nfc_form(path));
      clashes.push_back(clash(root, seen->second, path, same_normalized));
    }
  }
  return clashes;
}

Status refuse_clashes(const std::vector<std::string>& clashes, bool case_sensitive_only) {
  if (clashes.empty() || case_sensitive_only) {
    return {};
  }
  std::string message;
  for (const std::string& text : clashes) {
    message += text + "\n";
  }
  return fail(message + "(--case-sensitive-only publishes them anyway, for installs on "
                        "case-sensitive file systems only)");
}

} // namespace ombrel::publish
