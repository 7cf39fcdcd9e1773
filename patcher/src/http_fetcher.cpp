/*
 * Adapts the strict-profile HTTP client to the engine's Fetcher interface. get passes the optional
 * range on to the client, then wraps the client's response in a body object. That object owns the
 * response and forwards status and reads to it, so the response lives exactly as long as the
 * returned body.
 */
#include "http_fetcher.hpp"

#include <utility>

namespace ombrel {
namespace {

class HttpBody final : public Fetcher::Body {
public:
  explicit HttpBody(http::Response response) : m_response(std::move(response)) {}

  [[nodiscard]] std::uint16_t status() const override { return m_response.status(); }
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override {
    return m_response.read(out);
  }

private:
  http::Response m_response;
};

} // namespace

HttpFetcher::HttpFetcher() : m_client(http::Profile::strict) {}

Result<std::unique_ptr<Fetcher::Body>> HttpFetcher::get(std::string_view address,
                                                        const std::optional<std::string>& range) {
  http::GetOptions options;
  options.range = range;
  http::Response response = OMBREL_TRY(m_client.get(address, options));
  return std::make_unique<HttpBody>(std::move(response));
}

} // namespace ombrel
