#include "trusted_roots.hpp"

#include "builtin_roots.hpp"

#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace ombrel::http {
namespace {

struct X509InfoStackDeleter {
  void operator()(STACK_OF(X509_INFO) * infos) const noexcept {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};

// Called by libcurl once it has set up a connection's TLS context: the
// context's own store, empty since no bundle was given, is replaced by the
// shared one.
CURLcode use_store(CURL* /*easy*/, void* ssl_context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The store is handed to libcurl's TLS context as OpenSSL's own type, which
// only a libcurl built on the same major version of OpenSSL can take.
bool libcurl_shares_our_openssl() {
  static const bool shares = [] {
    const char* tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
    return tls != nullptr && std::string_view(tls).starts_with(
                                 "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".");
  }();
  return shares;
}

} // namespace

TrustedRoots::TrustedRoots(OpensslPtr<X509_STORE> store) : m_store(std::move(store)) {}

Result<TrustedRoots> TrustedRoots::from_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("root certificates are larger than 2 GiB");
  }
  const OpensslPtr<BIO> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  OpensslPtr<X509_STORE> store(X509_STORE_new());
  if (!source || !store) {
    throw std::bad_alloc();
  }
  const std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackDeleter> infos(
      PEM_X509_INFO_read_bio(source.get(), nullptr, nullptr, nullptr));
  int certificates = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    if (certificate != nullptr) {
      if (X509_STORE_add_cert(store.get(), certificate) != 1) {
        return fail("cannot add a root certificate to the trust store");
      }
      ++certificates;
    }
  }
  if (certificates == 0) {
    return fail("no root certificates could be read");
  }
  // What libcurl sets on the store it fills itself: trusted certificates are
  // preferred when building a chain, and a chain may end at any trusted
  // certificate, not only a self-signed one.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return TrustedRoots(std::move(store));
}

Result<const TrustedRoots*> TrustedRoots::builtin() {
  static const Result<TrustedRoots> roots = from_pem(std::string_view(
      reinterpret_cast<const char*>(k_builtin_roots_pem), k_builtin_roots_pem_size));
  if (!roots) {
    return fail(roots.error());
  }
  return &*roots;
}

CURLcode TrustedRoots::apply_to(CURL* easy) const {
  if (!libcurl_shares_our_openssl()) {
    return CURLE_NOT_BUILT_IN;
  }
  const CURLcode codes[] = {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_store),
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, m_store.get()),
      // libcurl would otherwise keep the first connection's store with the
      // multi handle and put it into later connections' contexts, whatever
      // roots those were given.
      curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) {
      return code;
    }
  }
  return CURLE_OK;
}

} // namespace ombrel::http
