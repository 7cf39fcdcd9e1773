#pragma once

#include <ombrel/core/error.hpp>

#include <openssl/x509_vfy.h>

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace ombrel::http {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};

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
  explicit TrustedRoots(std::unique_ptr<X509_STORE, X509StoreDeleter> store);

  std::unique_ptr<X509_STORE, X509StoreDeleter> m_store;
};

} // namespace ombrel::http
