/*
 * Prepares object-store text for display: every credential string is replaced by "***", the result
 * is made valid UTF-8 with utf8_lossy, and control characters are written as hex escapes.
 * shown_store_error runs each message of an error's chain through shown_store_text and rebuilds
 * the chain in its original order.
 */
#include <ombrel/core/utf8.hpp>
#include <ombrel/objstore/store_text.hpp>

#include <array>
#include <vector>

namespace ombrel::objstore {
namespace {

constexpr std::string_view k_hidden = "***";

void replace_all(std::string& text, std::string_view secret) {
  // An empty secret, such as the empty view used for an absent session token, would match at every
  // position, so it is skipped.
  if (secret.empty()) {
    return;
  }
  // The search resumes just past the inserted "***", so replacement text is never searched again;
  // "abab" with the secret "ab" becomes "***ab" and then "******".
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + k_hidden.size())) {
    text.replace(at, secret.size(), k_hidden);
  }
}

std::string hex_escape(std::string_view form, unsigned value, std::size_t digits) {
  static constexpr std::string_view k_hex = "0123456789abcdef";
  std::string escaped(form);
  // Writes `digits` hex digits, most significant first: the value 0x1b with 2 digits appends "1"
  // and then "b" to `form`.
  for (std::size_t shift = digits; shift-- > 0;) {
    escaped += k_hex[(value >> (shift * 4)) & 0x0f];
  }
  return escaped;
}

} // namespace

std::string shown_store_text(std::string_view text, const Credentials& credentials) {
  std::string hidden(text);
  // The longest first, so that a key inside the secret leaves none of it.
  const std::array<std::string_view, 3> secrets = {
      credentials.session_token ? std::string_view(*credentials.session_token) : std::string_view(),
      credentials.secret_key, credentials.access_key};
  for (const std::string_view secret : secrets) {
    replace_all(hidden, secret);
  }
  // Secrets are matched in the raw bytes, before utf8_lossy can change any of them.
  const std::string valid = utf8_lossy(hidden);
  std::string shown;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    // Bytes below 0x20 and DEL become "\x" and two digits, so a tab (0x09) is shown as "\x09".
    if (byte < 0x20 || byte == 0x7f) {
      shown += hex_escape("\\x", byte, 2);
    } else if (byte == 0xc2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
      // U+0080 to U+009F: the C1 controls, two bytes in UTF-8.
      shown += hex_escape("\\u00", static_cast<unsigned char>(valid[i + 1]), 2);
      ++i;
    } else {
      shown += valid[i];
    }
  }
  return shown;
}

Error shown_store_error(const Error& error, const Credentials& credentials) {
  const std::vector<std::string> chain = error.chain();
  Error shown(shown_store_text(chain.back(), credentials));
  // Counts down from the second-to-last message to the first, and passes the Error built so far as
  // the second argument of each new one.
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    shown = Error(shown_store_text(chain[i], credentials), std::move(shown));
  }
  return shown;
}

} // namespace ombrel::objstore
