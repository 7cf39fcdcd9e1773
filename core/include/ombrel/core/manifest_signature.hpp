#pragma once

#include <string>

namespace ombrel {

// The signature carried beside a manifest, exactly as read: its texts are not
// decoded or examined before verification.
struct ManifestSignature {
  std::string algorithm;
  std::string public_key;
  std::string signature;
};

} // namespace ombrel
