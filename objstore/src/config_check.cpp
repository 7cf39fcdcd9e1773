#include <ombrel/objstore/bucket.hpp>

#include <algorithm>

namespace ombrel::objstore {
namespace {

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](const char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

} // namespace

Status check_header_text(std::string_view what, std::string_view value) {
  // A line break would end the header it is sent in and start another.
  if (has_control_character(value)) {
    return fail(std::string(what) + " holds a control character; refusing to send it");
  }
  return {};
}

Status check_store_config(const StoreConfig& config) {
  OMBREL_TRY(check_header_text("the region", config.region));
  // The region is one field of the signing scope "aws:amz:REGION:s3".
  if (config.region.find(':') != std::string::npos) {
    return fail("the region holds a \":\"; refusing to send it");
  }
  OMBREL_TRY(check_header_text("the access key id", config.credentials.access_key));
  OMBREL_TRY(check_header_text("the secret access key", config.credentials.secret_key));
  if (config.credentials.session_token) {
    OMBREL_TRY(check_header_text("the session token", *config.credentials.session_token));
  }
  return {};
}

} // namespace ombrel::objstore
