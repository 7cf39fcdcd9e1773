#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/openssl_handles.hpp>

#include <curl/curl.h>

#include <string_view>

namespace ombrel::http {

// Root certificates parsed once and shared by the TLS context of every
// connection. Handed to libcurl as a PEM bundle instead, the roots would be
// copied and parsed again for each connection, which costs more than the
// handshake itself when every file has a connection of its own.
class TrustedRoots {
public:
  // Every certificate in `pem`; an error when it holds none.
  [[nodiscard]] static Result<TrustedRoots> from_pem(std::string_view pem);
  // The roots built into the patcher, parsed on first use.
  [[nodiscard]] static Result<const TrustedRoots*> builtin();

  // Makes libcurl's TLS context of each connection trust exactly these
  // roots; they must outlive the handle's transfers.
  [[nodiscard]] CURLcode apply_to(CURL* easy) const;

private:
  explicit TrustedRoots(OpensslPtr<X509_STORE> store);

  OpensslPtr<X509_STORE> m_store;
};

} // namespace ombrel::http
