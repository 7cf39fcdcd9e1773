/*
 * Reads the store's XML answers with expat through a small Document base class. parse() installs
 * static callbacks that track the stack of element names and gather each element's text, and the
 * ListingDocument and ErrorDocument subclasses receive start and end events keyed by the path
 * below the root. Any callback can refuse, which stops expat and becomes the result of the parse.
 * parse_listing_page and parse_store_error each drive one document, and parse_store_time turns the
 * store's two timestamp forms into Unix seconds.
 */
#include <ombrel/objstore/listing.hpp>

#include <expat.h>

#include <charconv>
#include <ctime>
#include <memory>

namespace ombrel::objstore {
namespace {

// A page holds 1000 keys at most; a document claiming more is not a listing.
constexpr std::size_t k_max_objects_per_page = 10000;
// Keys are at most 1024 bytes; other texts are shorter still.
constexpr std::size_t k_max_text = 4096;
// Counts levels with the root included; a deeper element stops the parse.
constexpr std::size_t k_max_depth = 16;

struct ParserDeleter {
  // Lets a Parser own the expat handle and free it on every return from parse().
  void operator()(XML_ParserStruct* parser) const noexcept { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

// Collects the text of each element by its path of names below the root,
// e.g. "Contents/Key"; `on_end` is told when an element closes.
class Document {
public:
  virtual ~Document() = default;

  Status parse(std::string_view xml) {
    Parser parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
      return fail("cannot create an XML parser");
    }
    // m_parser is valid only during this call; the callbacks use it to stop the parse.
    m_parser = parser.get();
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, &Document::on_start, &Document::on_end_element);
    XML_SetCharacterDataHandler(m_parser, &Document::on_text);
    XML_SetStartDoctypeDeclHandler(m_parser, &Document::on_doctype);
    XML_SetEntityDeclHandler(m_parser, &Document::on_entity);
    XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole text is handed over as the final chunk in one call.
    const XML_Status status =
        XML_Parse(m_parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    // The refusal is checked first: stopping the parser makes XML_Parse fail, and the refusal's
    // reason is the more useful message.
    if (m_refusal) {
      return fail(*m_refusal);
    }
    if (status != XML_STATUS_OK) {
      return fail("XML error at line " + std::to_string(XML_GetCurrentLineNumber(m_parser)) + ": " +
                  XML_ErrorString(XML_GetErrorCode(m_parser)));
    }
    return {};
  }

protected:
  // Only the first reason is kept; the stop cannot be resumed.
  void refuse(std::string why) {
    if (!m_refusal) {
      m_refusal = std::move(why);
    }
    XML_StopParser(m_parser, XML_FALSE);
  }
  // `path` is "" for the root, names below it joined by "/".
  virtual void start(const std::string& path, std::string_view name) = 0;
  virtual void end(const std::string& path, std::string text) = 0;

private:
  static void on_start(void* self, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto& document = *static_cast<Document*>(self);
    // m_names holds the root as well, so with k_max_depth 16 a 17th nested element is refused.
    if (document.m_names.size() >= k_max_depth) {
      document.refuse("XML nested too deep");
      return;
    }
    document.m_names.emplace_back(name);
    // Text gathered before a child opens is dropped, so an element's text is what follows its last
    // child, or all of it when it has none.
    document.m_text.clear();
    document.start(document.path(), name);
  }
  static void on_end_element(void* self, const XML_Char* /*name*/) {
    auto& document = *static_cast<Document*>(self);
    // The path is taken before the name is popped, so the close of "ListBucketResult/Contents/Key"
    // reports "Contents/Key".
    document.end(document.path(), std::move(document.m_text));
    document.m_text.clear();
    document.m_names.pop_back();
  }
  // Expat may deliver one text in several pieces; they are appended, and the total per element is
  // capped at k_max_text.
  static void on_text(void* self, const XML_Char* text, int length) {
    auto& document = *static_cast<Document*>(self);
    if (document.m_text.size() + static_cast<std::size_t>(length) > k_max_text) {
      document.refuse("XML text longer than " + std::to_string(k_max_text) + " bytes");
      return;
    }
    document.m_text.append(text, static_cast<std::size_t>(length));
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Document*>(self)->refuse("XML with a document type declaration");
  }
  static void on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Document*>(self)->refuse("XML with an entity declaration");
  }

  std::string path() const {
    std::string joined;
    for (std::size_t i = 1; i < m_names.size(); ++i) {
      if (i > 1) {
        joined += '/';
      }
      joined += m_names[i];
    }
    // The root's name at index 0 is skipped, and the root itself gets "".
    return m_names.size() <= 1 ? std::string() : joined;
  }

protected:
  std::vector<std::string> m_names;

private:
  XML_Parser m_parser = nullptr;
  std::string m_text;
  std::optional<std::string> m_refusal;
};

// Rejects empty text, signs, trailing characters and values beyond 64 bits: "12a" and "-1" give
// nothing.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string unquoted(std::string_view text) {
  // Only one surrounding pair of quotes is removed; a lone quote stays.
  if (text.size() >= 2 && text.starts_with('"') && text.ends_with('"')) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

class ListingDocument final : public Document {
public:
  ListingPage page;
  bool truncated = false;

private:
  void start(const std::string& path, std::string_view name) override {
    // Only the root is checked by name; unknown elements elsewhere are ignored.
    if (path.empty() && name != "ListBucketResult") {
      refuse("expected a <ListBucketResult> document, found <" + std::string(name) + ">");
    } else if (path == "Contents") {
      // Counts finished entries; refusing at the opening of one more keeps the vector bounded.
      if (page.objects.size() >= k_max_objects_per_page) {
        refuse("listing page with more than " + std::to_string(k_max_objects_per_page) +
               " objects");
        return;
      }
      // Each entry starts empty with no fields seen, so no value carries over from the entry
      // before.
      m_object = ListedObject{};
      m_seen = 0;
    }
  }

  void end(const std::string& path, std::string text) override {
    if (path == "Contents/Key") {
      m_object.key = std::move(text);
      m_seen |= k_key;
    } else if (path == "Contents/Size") {
      const auto size = parse_size(text);
      if (!size) {
        refuse("listing with a size that is not a number: \"" + text + "\"");
        return;
      }
      m_object.size = *size;
      m_seen |= k_size;
    } else if (path == "Contents/ETag") {
      m_object.etag = unquoted(text);
      m_seen |= k_etag;
    } else if (path == "Contents/LastModified") {
      const auto time = parse_store_time(text);
      if (!time) {
        refuse("listing with a time that is not one: \"" + text + "\"");
        return;
      }
      m_object.last_modified_unix = *time;
      m_seen |= k_time;
    } else if (path == "Contents") {
      // m_seen must equal 15, every bit set; a repeated field just overwrites and still counts
      // once.
      if (m_seen != (k_key | k_size | k_etag | k_time)) {
        refuse("listing entry without its Key, Size, ETag and LastModified");
        return;
      }
      page.objects.push_back(std::move(m_object));
    } else if (path == "IsTruncated") {
      // Only the exact text "true" marks a page as truncated.
      truncated = text == "true";
    } else if (path == "NextContinuationToken") {
      page.continuation_token = std::move(text);
    }
  }

  // Bits in m_seen for each field found within the current Contents element.
  static constexpr unsigned k_key = 1, k_size = 2, k_etag = 4, k_time = 8;
  ListedObject m_object;
  unsigned m_seen = 0;
};

class ErrorDocument final : public Document {
public:
  std::optional<StoreError> error;

private:
  // error is created when the root opens, so end() can fill Code and Message; any other root stops
  // the parse.
  void start(const std::string& path, std::string_view name) override {
    if (path.empty()) {
      if (name != "Error") {
        refuse("not an error");
        return;
      }
      error.emplace();
    }
  }
  void end(const std::string& path, std::string text) override {
    // Only direct children of the root count: "Code" and "Message" at depth one.
    if (path == "Code") {
      error->code = std::move(text);
    } else if (path == "Message") {
      error->message = std::move(text);
    }
  }
};

// The zero-based month for a three-letter English abbreviation, or -1 for anything else.
int month_number(std::string_view name) {
  static constexpr std::string_view k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (k_months[i] == name) {
      return i;
    }
  }
  return -1;
}

} // namespace

Result<ListingPage> parse_listing_page(std::string_view xml) {
  ListingDocument document;
  OMBREL_TRY_CONTEXT(document.parse(xml), "read the bucket listing");
  // A truncated page must say where to go on; an untruncated page drops any token, so a stray
  // token never leads to another request.
  if (document.truncated && !document.page.continuation_token) {
    return fail("read the bucket listing: truncated without a NextContinuationToken");
  }
  if (!document.truncated) {
    document.page.continuation_token.reset();
  }
  return std::move(document.page);
}

std::optional<StoreError> parse_store_error(std::string_view xml) {
  ErrorDocument document;
  // No error body when parsing fails or is refused, the root is not <Error>, or the code is empty.
  if (!document.parse(xml) || !document.error || document.error->code.empty()) {
    return std::nullopt;
  }
  return document.error;
}

std::optional<std::int64_t> parse_store_time(std::string_view text) {
  std::tm parts{};
  const std::string copy(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char month_name[4] = {};
  char weekday[4] = {};
  // The ISO form: sscanf reads up to the seconds and ignores the rest, so fractional seconds and
  // the zone letter are dropped; the month is made zero-based.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) == 6) {
    --month;
  } else if (std::sscanf(copy.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT", weekday, &day,
                         month_name, &year, &hour, &minute, &second) == 7) {
    month = month_number(month_name);
  } else {
    return std::nullopt;
  }
  // Rejects an unknown month name and out-of-range fields; the day is checked only against 31, and
  // the second may be 60.
  if (month < 0 || month > 11 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  parts.tm_year = year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC, applying no time-zone offset.
  return static_cast<std::int64_t>(timegm(&parts));
}

} // namespace ombrel::objstore
