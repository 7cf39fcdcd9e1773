#pragma once

// Test support: a Fetcher that answers from a script instead of the network,
// and records what it was asked.

#include <ombrel/patcher/fetcher.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::test {

// What the scripted server does with a request.
struct Answer {
  std::uint16_t status = 200;
  std::string body;
  // A read error after the whole body, as when the connection drops.
  std::optional<std::string> cut_off;
  // The request itself fails, as for a transport error or a status of 400 or more.
  std::optional<std::string> refused;
  // Runs once the whole body has been read, as another process might.
  std::function<void()> at_end;
  // Runs while the server is answering, as another process might.
  std::function<void()> at_request;
};

inline Answer answer(std::uint16_t status, std::string body = {}) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

inline Answer cut_off(std::string body, std::string error) {
  Answer a = answer(200, std::move(body));
  a.cut_off = std::move(error);
  return a;
}

inline Answer refused(std::string error) {
  Answer a;
  a.refused = std::move(error);
  return a;
}

// Hands out the body a few bytes per read, so a body too long for its file
// shows where reading stops.
class ScriptedBody final : public Fetcher::Body {
public:
  static constexpr std::size_t k_chunk = 4;

  explicit ScriptedBody(Answer answer) : m_answer(std::move(answer)) {}

  [[nodiscard]] std::uint16_t status() const override { return m_answer.status; }
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override {
    const std::size_t count = std::min({out.size(), k_chunk, m_answer.body.size() - m_offset});
    if (count == 0 && m_answer.at_end) {
      std::exchange(m_answer.at_end, nullptr)();
    }
    if (count == 0 && m_answer.cut_off) {
      return fail(*m_answer.cut_off);
    }
    std::memcpy(out.data(), m_answer.body.data() + m_offset, count);
    m_offset += count;
    return count;
  }

private:
  Answer m_answer;
  std::size_t m_offset = 0;
};

class ScriptedFetcher final : public Fetcher {
public:
  // Gives every address the same answer.
  explicit ScriptedFetcher(Answer answer) : m_every_address(std::move(answer)) {}
  // Answers each address from `routes`; one without a route is refused.
  explicit ScriptedFetcher(std::map<std::string, Answer> routes) : m_routes(std::move(routes)) {}

  [[nodiscard]] Result<std::unique_ptr<Body>>
  get(std::string_view address, const std::optional<std::string>& range) override {
    requests.emplace_back(address, range);
    Answer* answer = &*m_every_address;
    if (!m_every_address) {
      const auto route = m_routes.find(std::string(address));
      if (route == m_routes.end()) {
        return fail("no route for " + std::string(address));
      }
      answer = &route->second;
    }
    if (answer->at_request) {
      answer->at_request();
    }
    if (answer->refused) {
      return fail(*answer->refused);
    }
    return std::make_unique<ScriptedBody>(*answer);
  }

  // Every request in order: its address and its Range header.
  std::vector<std::pair<std::string, std::optional<std::string>>> requests;

private:
  std::optional<Answer> m_every_address;
  std::map<std::string, Answer> m_routes;
};

} // namespace ombrel::test
