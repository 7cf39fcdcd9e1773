#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ombrel {

// The parsed command line that a run is handed, one field per option in
// option-table order.
struct Args {
  std::filesystem::path install_dir;
  std::string server;
  std::string channel;
  std::optional<std::string> trusted_public_key;
  bool prune = false;
  bool json_progress = false;
  std::optional<std::filesystem::path> state_dir;
};

} // namespace ombrel
