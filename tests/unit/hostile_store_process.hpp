#pragma once

// Test support: tests/support/hostile_store.py run as a child process on
// 127.0.0.1, in one of its modes.

#include "fault_server_process.hpp"

namespace ombrel::test {

class HostileStoreProcess {
public:
  HostileStoreProcess(const std::filesystem::path& dir, const std::string& mode)
      : m_port_file(dir / ("store-" + mode + ".port")) {
    m_pid = spawn({"python3", std::string(OMBREL_SOURCE_DIR) + "/tests/support/hostile_store.py",
                   "--mode", mode, "--port-file", m_port_file.string()},
                  false);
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
  HostileStoreProcess(const HostileStoreProcess&) = delete;
  HostileStoreProcess& operator=(const HostileStoreProcess&) = delete;
  ~HostileStoreProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  [[nodiscard]] bool listening() const { return m_port != 0; }
  [[nodiscard]] std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
  }

private:
  std::filesystem::path m_port_file;
  pid_t m_pid = -1;
  int m_port = 0;
};

} // namespace ombrel::test
