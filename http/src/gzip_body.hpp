#pragma once

#include <zlib.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::http {

enum class ContentCoding { identity, gzip };

// How to read a body from its "content-encoding" header (empty when there is
// none): gzip alone is decoded; a body in any other coding, or in several,
// is taken as sent, and the manifest's reader or the blob's length and
// digest judge what arrived.
[[nodiscard]] ContentCoding content_coding(std::string_view header);

// Decodes a gzip body exactly as sent: member after member, each checked
// against its own trailer. Bytes after a member that do not make another
// whole member are corrupt, as is a body that ends inside a member; an empty
// body decodes to nothing.
class GzipDecoder {
public:
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
  };

  GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder();

  // Decodes from `in` into `out` as far as both allow. Output can stay
  // pending after `out` is full, so a caller whose buffer was filled calls
  // again, with or without new input. Fails with what is wrong with the data.
  [[nodiscard]] std::expected<Step, std::string> decode(std::span<const std::byte> in,
                                                        std::span<std::byte> out);
  // Whether the input ended where a member ends, once it has all arrived.
  [[nodiscard]] std::expected<void, std::string> finish() const;

private:
  z_stream m_stream{};
  // Between members: the last one ended, and the next byte starts another.
  bool m_between_members = true;
};

} // namespace ombrel::http
