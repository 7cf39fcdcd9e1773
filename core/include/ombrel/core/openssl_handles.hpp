#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace ombrel {

// Owners for the OpenSSL objects this project creates; code using them never
// frees anything by hand.
struct OpensslDeleter {
  void operator()(BIGNUM* n) const noexcept { BN_free(n); }
  void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};

template <class T>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter>;

} // namespace ombrel
