/*
 * Builds the Range header for a set of byte ranges and reads a multipart/byteranges answer back
 * into those ranges. byteranges_boundary() finds the boundary. ByteRangesReader is then fed the
 * body through step(), which hands out each part's body bytes as Pieces tagged with their file
 * offset and passes every other line to take_line(). take_header() and begin_part() check each
 * part's Content-Range against the next range asked for, in order. The first error is kept in
 * m_failure and returned again by each later step() and by finish(), which passes only once the
 * closing boundary has been read.
 */
#include <ombrel/http/byte_ranges.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ombrel::http {
namespace {

// A part's header block (and the blank lines and delimiter around it) is a
// few hundred bytes from any server; the bound keeps a hostile one from
// growing a line without end.
constexpr std::size_t k_header_bytes_limit = 8 * 1024;
// RFC 2046: a boundary is 1 to 70 characters.
constexpr std::size_t k_longest_boundary = 70;

// Lower-cases each byte through unsigned char, so bytes above 127 never reach std::tolower as
// negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips spaces and tabs from both ends; text made only of them gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Accepts only decimal digits that fill the whole text and fit 64 bits: "007" gives 7, while "",
// "+7", "7 " and a value past UINT64_MAX give nothing.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

// Each range becomes its inclusive first and last byte: {0, 100} and {500, 10} give
// "bytes=0-99,500-509".
std::string range_header_value(std::span<const ByteRange> ranges) {
  std::string value = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    value += (i == 0 ? "" : ",") + std::to_string(ranges[i].first) + "-" +
             std::to_string(ranges[i].first + ranges[i].length - 1);
  }
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trimmed(value);
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) {
    return std::nullopt;
  }
  value.remove_prefix(unit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = whole_number(value.substr(0, dash));
  const auto last = whole_number(value.substr(dash + 1, slash - dash - 1));
  const std::string_view total_text = value.substr(slash + 1);
  // last may not be below first, and UINT64_MAX is refused so that last - first + 1 cannot wrap to
  // zero.
  if (!first || !last || *last < *first || *last == UINT64_MAX) {
    return std::nullopt;
  }
  ContentRange range{.range = {*first, *last - *first + 1}, .total = std::nullopt};
  if (total_text != "*") {
    range.total = whole_number(total_text);
    if (!range.total || *last >= *range.total) {
      return std::nullopt;
    }
  }
  return range;
}

// Gives a boundary only for a multipart/byteranges type, compared without case, that has a
// boundary parameter. The first parameter named boundary decides, even if its value is refused,
// and surrounding double quotes are dropped.
std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (lower(trimmed(content_type.substr(0, semicolon))) != "multipart/byteranges" ||
      semicolon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view parameters = content_type.substr(semicolon + 1);
  while (!parameters.empty()) {
    const auto end = parameters.find(';');
    const std::string_view parameter = trimmed(parameters.substr(0, end));
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        lower(trimmed(parameter.substr(0, equals))) != "boundary") {
      continue;
    }
    std::string_view boundary = trimmed(parameter.substr(equals + 1));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    // Characters from space to tilde are allowed except the double quote; a boundary may hold
    // spaces but may not end with one.
    const bool printable = std::ranges::all_of(
        boundary, [](unsigned char c) { return c > ' ' - 1 && c < 127 && c != '"'; });
    if (boundary.empty() || boundary.size() > k_longest_boundary || !printable ||
        boundary.back() == ' ') {
      return std::nullopt;
    }
    return std::string(boundary);
  }
  return std::nullopt;
}

// Each delimiter line is the boundary after two dashes; the closing one adds two more.
ByteRangesReader::ByteRangesReader(std::string boundary, std::vector<ByteRange> asked,
                                   std::uint64_t total)
    : m_delimiter("--" + std::move(boundary)), m_asked(std::move(asked)), m_total(total) {}

// Consumes from the front of input and narrows it, taking at most one line or one stretch of body
// per call, so a caller loops until input is empty. A Piece's bytes are a span into input itself,
// not a copy.
Result<std::optional<ByteRangesReader::Piece>>
ByteRangesReader::step(std::span<const std::byte>& input) {
  if (m_failure) {
    return fail(*m_failure);
  }
  if (m_state == State::part_body) {
    // Body bytes are taken up to what is left of the part, whatever they look like; once the part
    // is whole, header bytes are counted from zero again.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(m_part_left, input.size()));
    const Piece piece{.offset = m_part_offset, .bytes = input.first(count)};
    input = input.subspan(count);
    m_part_left -= count;
    m_part_offset += count;
    if (m_part_left == 0) {
      m_state = State::after_part;
      m_header_bytes = 0;
    }
    return piece;
  }
  // Line by line; a line may arrive over several feeds.
  const auto* begin = reinterpret_cast<const char*>(input.data());
  const std::string_view text(begin, input.size());
  const auto newline = text.find('\n');
  const std::size_t taken = newline == std::string_view::npos ? text.size() : newline + 1;
  // The count is reset only when a part's body ends, so the preamble, each part's delimiter and
  // headers, and the epilogue are all held to k_header_bytes_limit.
  m_header_bytes += taken;
  if (m_header_bytes > k_header_bytes_limit) {
    m_failure = Error("a part's header lines are longer than " +
                      std::to_string(k_header_bytes_limit) + " bytes");
    return fail(*m_failure);
  }
  input = input.subspan(taken);
  if (m_state == State::epilogue) {
    return std::nullopt;
  }
  // A line without its newline waits in m_line for the rest; a CRLF ending loses its carriage
  // return once the line is whole.
  m_line.append(text.substr(0, newline == std::string_view::npos ? taken : newline));
  if (newline == std::string_view::npos) {
    return std::nullopt;
  }
  std::string line = std::move(m_line);
  m_line.clear();
  if (line.ends_with('\r')) {
    line.pop_back();
  }
  if (const Status taken_line = take_line(line); !taken_line) {
    m_failure = taken_line.error();
    return fail(*m_failure);
  }
  return std::nullopt;
}

// Blank lines between parts are skipped, and a delimiter opens a part's headers. The closing
// delimiter is taken only after a part and only once every asked range has come. A blank line ends
// a part's headers.
Status ByteRangesReader::take_line(std::string_view line) {
  switch (m_state) {
  case State::preamble:
  case State::after_part:
    if (line.empty()) {
      return {};
    }
    if (line == m_delimiter) {
      // A part beyond the asked ranges fails here, which also keeps m_next_range a valid index for
      // begin_part().
      if (m_next_range == m_asked.size()) {
        return fail("the answer has more parts than the " + std::to_string(m_asked.size()) +
                    " ranges asked for");
      }
      m_state = State::part_headers;
      m_part_range.reset();
      return {};
    }
    if (m_state == State::after_part && line == m_delimiter + "--") {
      if (m_next_range != m_asked.size()) {
        return fail("the answer ended after " + std::to_string(m_next_range) + " of " +
                    std::to_string(m_asked.size()) + " ranges");
      }
      m_state = State::epilogue;
      return {};
    }
    // Anything before the first delimiter is a preamble, to be ignored.
    if (m_state == State::preamble) {
      return {};
    }
    return fail("the answer has no boundary where a part ends");
  case State::part_headers:
    if (line.empty()) {
      return begin_part();
    }
    return take_header(line);
  case State::part_body:
  case State::epilogue:
    break;
  }
  return {};
}

// Only Content-Range matters and other headers are skipped, but every header line must hold a
// colon.
Status ByteRangesReader::take_header(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return fail("a part has a header line without a colon");
  }
  if (lower(trimmed(line.substr(0, colon))) != "content-range") {
    return {};
  }
  if (m_part_range) {
    return fail("a part has two Content-Range headers");
  }
  m_part_range = parse_content_range(line.substr(colon + 1));
  if (!m_part_range) {
    return fail("a part's Content-Range cannot be read: " +
                std::string(trimmed(line.substr(colon + 1))));
  }
  return {};
}

// The part must match the next asked range exactly and carry the total the reader was given; a "*"
// total never matches. Asked 0+100 of 1000 and given bytes 0-49/1000, it fails with "a part holds
// bytes 0+50 where bytes 0+100 of 1000 were asked for".
Status ByteRangesReader::begin_part() {
  if (!m_part_range) {
    return fail("a part has no Content-Range");
  }
  const ByteRange& asked = m_asked[m_next_range];
  if (m_part_range->range != asked || m_part_range->total != m_total) {
    // A wrong total is the whole fault when the range is right: name it.
    std::string total;
    if (m_part_range->total != m_total) {
      total = " of " + (m_part_range->total ? std::to_string(*m_part_range->total)
                                            : std::string("an unknown total"));
    }
    return fail("a part holds bytes " + std::to_string(m_part_range->range.first) + "+" +
                std::to_string(m_part_range->range.length) + total + " where bytes " +
                std::to_string(asked.first) + "+" + std::to_string(asked.length) + " of " +
                std::to_string(m_total) + " were asked for");
  }
  ++m_next_range;
  m_part_offset = asked.first;
  m_part_left = asked.length;
  m_state = State::part_body;
  return {};
}

// Passes only after the closing delimiter; an answer cut off earlier, or one that already failed,
// is reported here.
Status ByteRangesReader::finish() const {
  if (m_failure) {
    return fail(*m_failure);
  }
  if (m_state != State::epilogue) {
    return fail("the answer ended before its closing boundary, after " +
                std::to_string(m_next_range) + " of " + std::to_string(m_asked.size()) + " ranges");
  }
  return {};
}

} // namespace ombrel::http
