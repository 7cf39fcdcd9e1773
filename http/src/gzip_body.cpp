/*
 * Decides from a content-encoding header whether a body is gzip and, if so, inflates it through
 * zlib in pieces as they arrive. content_coding() reduces the listed codings to gzip or identity.
 * A GzipDecoder is then fed through decode() until the body ends, and finish() tells whether the
 * last member was whole.
 */
#include "gzip_body.hpp"

#include <algorithm>
#include <cctype>
#include <new>
#include <vector>

namespace ombrel::http {
namespace {

// zlib reads gzip members only (header and trailer checked) with this.
constexpr int k_gzip_window_bits = 16 + MAX_WBITS;

// Compares without case; texts of different lengths never match.
bool same_letters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

} // namespace

ContentCoding content_coding(std::string_view header) {
  std::vector<std::string_view> codings;
  // identity and empty entries are dropped before counting: "identity, gzip" gives gzip, while
  // "gzip, br" or an empty header gives identity.
  for (std::string_view rest = header; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view name = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!name.empty() && !same_letters(name, "identity")) {
      codings.push_back(name);
    }
  }
  // "x-gzip" is the same coding by its older name.
  const bool gzip = codings.size() == 1 && (same_letters(codings.front(), "gzip") ||
                                            same_letters(codings.front(), "x-gzip"));
  return gzip ? ContentCoding::gzip : ContentCoding::identity;
}

// Throws std::bad_alloc when zlib cannot set up the stream.
GzipDecoder::GzipDecoder() {
  if (inflateInit2(&m_stream, k_gzip_window_bits) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipDecoder::~GzipDecoder() { inflateEnd(&m_stream); }

std::expected<GzipDecoder::Step, std::string> GzipDecoder::decode(std::span<const std::byte> in,
                                                                  std::span<std::byte> out) {
  Step step;
  while (step.produced < out.size()) {
    // Between members with input left, the stream is reset so the next bytes are read as a new
    // member. With none left the call ends, which also makes an empty body produce nothing.
    if (m_between_members) {
      if (step.consumed == in.size()) {
        break;
      }
      inflateReset(&m_stream);
      m_between_members = false;
    }
    // zlib never writes through next_in; its interface only lacks the const.
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data() + step.consumed));
    m_stream.avail_in = static_cast<uInt>(in.size() - step.consumed);
    m_stream.next_out = reinterpret_cast<Bytef*>(out.data() + step.produced);
    m_stream.avail_out = static_cast<uInt>(out.size() - step.produced);
    const int code = inflate(&m_stream, Z_NO_FLUSH);
    // What zlib took and gave in this round, from how far avail_in and avail_out fell.
    const std::size_t consumed = in.size() - step.consumed - m_stream.avail_in;
    const std::size_t produced = out.size() - step.produced - m_stream.avail_out;
    step.consumed += consumed;
    step.produced += produced;
    if (code == Z_STREAM_END) {
      m_between_members = true;
      continue;
    }
    // Z_BUF_ERROR and a Z_OK round that moved nothing both end the call without error. Any other
    // code besides Z_OK is reported with zlib's message when it gave one.
    if (code == Z_BUF_ERROR || (code == Z_OK && consumed == 0 && produced == 0)) {
      break; // needs more input than has arrived
    }
    if (code != Z_OK) {
      return std::unexpected(m_stream.msg != nullptr ? std::string(m_stream.msg)
                                                     : std::string(zError(code)));
    }
  }
  return step;
}

std::expected<void, std::string> GzipDecoder::finish() const {
  if (!m_between_members) {
    return std::unexpected("the body ends inside a member");
  }
  return {};
}

} // namespace ombrel::http
