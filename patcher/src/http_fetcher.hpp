#pragma once

#include <ombrel/http/client.hpp>
#include <ombrel/patcher/fetcher.hpp>

namespace ombrel {

// The engine's network over the HTTP client in the strict profile: a new
// connection for every request, the built-in roots, no proxy.
class HttpFetcher final : public Fetcher {
public:
  HttpFetcher();

  [[nodiscard]] Result<std::unique_ptr<Body>> get(std::string_view address,
                                                  const std::optional<std::string>& range) override;

private:
  http::Client m_client;
};

} // namespace ombrel
