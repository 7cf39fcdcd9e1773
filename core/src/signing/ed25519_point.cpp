#include "ed25519.hpp"
#include <ombrel/core/openssl_handles.hpp>

#include <array>
#include <cstring>
#include <new>

namespace ombrel::ed25519 {
namespace {

// BIGNUM operations fail only when memory runs out; that is reported the way
// operator new reports it.
void require(int status) {
  if (status != 1) {
    throw std::bad_alloc();
  }
}

template <class T>
OpensslPtr<T> require(T* object) {
  if (object == nullptr) {
    throw std::bad_alloc();
  }
  return OpensslPtr<T>(object);
}

OpensslPtr<BIGNUM> from_hex(const char* hex) {
  BIGNUM* n = nullptr;
  require(BN_hex2bn(&n, hex) != 0 ? 1 : 0);
  return OpensslPtr<BIGNUM>(n);
}

} // namespace

bool public_key_decompresses(PublicKey key) {
  std::array<unsigned char, k_public_key_size> y_bytes{};
  std::memcpy(y_bytes.data(), key.data(), y_bytes.size());
  // The top bit only picks the sign of x; whether an x exists depends on y.
  y_bytes.back() &= 0x7FU;

  const auto ctx = require(BN_CTX_new());
  // p = 2^255 - 19, d = -121665 / 121666 mod p.
  const auto p = from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  const auto d = from_hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  const auto y = require(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  require(BN_nnmod(y.get(), y.get(), p.get(), ctx.get()));

  // x^2 = (y^2 - 1) / (d y^2 + 1). The divisor is never 0 (that would need
  // -1/d to be a square mod p, and it is not), so the quotient is a square or
  // 0 exactly when the product of the two is.
  const auto y_squared = require(BN_new());
  const auto u = require(BN_new());
  const auto v = require(BN_new());
  require(BN_mod_sqr(y_squared.get(), y.get(), p.get(), ctx.get()));
  require(BN_mod_sub(u.get(), y_squared.get(), BN_value_one(), p.get(), ctx.get()));
  require(BN_mod_mul(v.get(), d.get(), y_squared.get(), p.get(), ctx.get()));
  require(BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()));
  require(BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get()));

  const int legendre = BN_kronecker(u.get(), p.get(), ctx.get());
  if (legendre == -2) {
    throw std::bad_alloc();
  }
  return legendre != -1;
}

} // namespace ombrel::ed25519
