#pragma once

// Test support: tests/support/fault_server.py run as a child process on
// 127.0.0.1.

#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrel::test {

// The file's contents, or empty text when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  std::string text(error ? 0 : size, '\0');
  std::ifstream(path, std::ios::binary)
      .read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// A child process started from `argv` (searched in PATH); the caller owns its pid.
inline pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a short command such as openssl to its end, output discarded; true
// when it exited with status 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, true);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct LoggedRequest {
  std::string request_line;         // "GET /path"
  std::vector<std::string> headers; // "Name: value", as received
  int connection = 0;               // 1 for the server's first connection, and so on
};

// The fault server as a child process, killed by its pid when this object goes.
class FaultServerProcess {
public:
  // Starts the server in `dir` (its port file and request log live there)
  // with `options` such as {"--tls", cert, key} or {"--routes", file}, and
  // waits a bounded time for it to listen.
  FaultServerProcess(const std::filesystem::path& dir, const std::vector<std::string>& options)
      : m_port_file(dir / "port"), m_log(dir / "requests.log") {
    std::vector<std::string> argv = {
        "python3",     std::string(OMBREL_SOURCE_DIR) + "/tests/support/fault_server.py",
        "--port-file", m_port_file.string(),
        "--log",       m_log.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    m_scheme =
        std::find(options.begin(), options.end(), "--tls") == options.end() ? "http" : "https";
    m_pid = spawn(argv, false);
    for (int attempt = 0; m_pid > 0 && attempt < 200; ++attempt) {
      if (std::filesystem::exists(m_port_file)) {
        m_port = std::stoi(read_text(m_port_file));
        return;
      }
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FaultServerProcess(const FaultServerProcess&) = delete;
  FaultServerProcess& operator=(const FaultServerProcess&) = delete;
  ~FaultServerProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  [[nodiscard]] bool listening() const { return m_port != 0; }
  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }

  // Every request received so far, in order.
  [[nodiscard]] std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> requests;
    std::istringstream log(read_text(m_log));
    bool in_request = false;
    for (std::string line; std::getline(log, line);) {
      if (line.empty()) {
        in_request = false;
      } else if (!in_request) {
        requests.push_back({line, {}});
        in_request = true;
      } else if (line.starts_with(k_connection_line)) {
        requests.back().connection = std::stoi(line.substr(k_connection_line.size()));
      } else {
        requests.back().headers.push_back(line);
      }
    }
    return requests;
  }

private:
  static constexpr std::string_view k_connection_line = "@connection ";

  std::filesystem::path m_port_file;
  std::filesystem::path m_log;
  std::string m_scheme;
  pid_t m_pid = -1;
  int m_port = 0;
};

} // namespace ombrel::test
