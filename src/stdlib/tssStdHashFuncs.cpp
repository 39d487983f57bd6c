// tssStdHashFuncs.cpp - hashes, random tokens and password hashes (libsodium).
#include <sodium.h>

#include <cstring>

#include "platform/tssException.h"
#include "stdlib/tssStdLibInternal.h"

namespace tss::stdlib {
namespace {

Variant Hex(const unsigned char* bin, size_t n) {
  char buf[2 * 64 + 1];
  sodium_bin2hex(buf, sizeof buf, bin, n);
  return Variant(std::string_view(buf, 2 * n));
}

class TSha256Func final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    r = Hex(h, sizeof h);
  }
};

class THmacSha256Func final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view key = Str(v, 0), s = Str(v, 1);
    crypto_auth_hmacsha256_state st;
    unsigned char h[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    crypto_auth_hmacsha256_final(&st, h);
    sodium_memzero(&st, sizeof st);
    r = Hex(h, sizeof h);
  }
};

constexpr int32_t kMaxTokenBytes = 1024;

class TRandomTokenFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const int32_t n = Int(v, 0);
    if (n < 1 || n > kMaxTokenBytes)
      Fail("RandomToken", std::to_string(n) + " bytes asked, 1.." + std::to_string(kMaxTokenBytes) + " allowed");
    unsigned char bin[kMaxTokenBytes];
    randombytes_buf(bin, size_t(n));
    char text[kMaxTokenBytes * 4 / 3 + 4];
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    sodium_bin2base64(text, sizeof text, bin, size_t(n), variant);
    r = Variant(std::string_view(text, sodium_base64_ENCODED_LEN(size_t(n), variant) - 1));
  }
};

// Argon2id with the costs the session table hashes its passwords with.
constexpr unsigned long long kPwdOps = 2;
constexpr size_t kPwdMem = size_t(19) * 1024 * 1024;

class TPasswordHashFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view pwd = Str(v, 0);
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, pwd.data() ? pwd.data() : "", pwd.size(), kPwdOps, kPwdMem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
      throw EOutOfMemory();
    r = Variant(std::string_view(out));
  }
};

class TPasswordVerifyFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view pwd = Str(v, 0), hash = Str(v, 1);
    // A text that is no hash string verifies nothing.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES || hash.find('\0') != std::string_view::npos) {
      r = Variant(false);
      return;
    }
    char h[crypto_pwhash_STRBYTES] = {};
    std::memcpy(h, hash.data(), hash.size());
    r = Variant(crypto_pwhash_str_verify(h, pwd.data() ? pwd.data() : "", pwd.size()) == 0);
  }
};

}  // namespace

void AddHashFunctions(TtssStdLib& lib) {
  constexpr int32_t I = atINTEGER, S = atSTRING, B = atBOOLEAN;
  lib.AddF(new TSha256Func("Sha256", S, {S}));
  lib.AddF(new THmacSha256Func("HmacSha256", S, {S, S}));
  lib.AddF(new TRandomTokenFunc("RandomToken", S, {I}));
  lib.AddF(new TPasswordHashFunc("PasswordHash", S, {S}));
  lib.AddF(new TPasswordVerifyFunc("PasswordVerify", B, {S, S}));
}

}  // namespace tss::stdlib
