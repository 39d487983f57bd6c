// tssSysUtilsMath.cpp - Power with exceptions instead of NaN and infinity, and the
// process-wide pseudo-random generator (a 32-bit linear congruential sequence).
#include <atomic>
#include <chrono>
#include <cmath>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"

namespace tss {

namespace {

// Free Pascal computes Power in Extended (80-bit) precision; long double is the same
// format on x86-64, so results round to the same doubles and print the same digits.
using Wide = long double;

Wide IntPower(Wide base, int64_t exponent) {
  if (exponent < 0) base = 1.0L / base;
  uint64_t n = exponent < 0 ? static_cast<uint64_t>(-exponent) : static_cast<uint64_t>(exponent);
  Wide result = 1.0L;
  while (n != 0) {
    if (n & 1u) result *= base;
    n >>= 1;
    if (n != 0) base *= base;
  }
  return result;
}

}  // namespace

double Power(double base, double exponent) {
  if (exponent == 0.0) return 1.0;
  if (std::isnan(base) || std::isnan(exponent)) RaiseInvalidOp();
  if (base == 0.0) {
    if (exponent > 0.0) return 0.0;
    RaiseInvalidOp();  // Free Pascal raises EZeroDivide from its 1/0
  }
  Wide r;
  const bool integral = std::trunc(exponent) == exponent;
  if (integral && std::fabs(exponent) <= 2147483647.0) {
    r = IntPower(base, static_cast<int64_t>(exponent));
  } else if (integral) {
    // Too large to multiply out (Free Pascal takes exp(y*ln x) and fails for a negative
    // base); the parity still decides the sign. Every double beyond 2^53 is even.
    bool odd = std::fabs(exponent) < 9007199254740992.0 && std::fmod(exponent, 2.0) != 0.0;
    Wide mag = std::fabs(base) == 1.0 ? 1.0L : std::exp(static_cast<Wide>(exponent) * std::log(static_cast<Wide>(std::fabs(base))));
    r = base < 0 && odd ? -mag : mag;
  } else {
    if (base < 0) RaiseInvalidOp();
    r = std::exp(static_cast<Wide>(exponent) * std::log(static_cast<Wide>(base)));
  }
  double d = static_cast<double>(r);
  if (std::isnan(d)) RaiseInvalidOp();
  if (std::isinf(d)) RaiseOverflow();
  return d;
}

namespace {

// The whole generator state: seed := seed * 134775813 + 1 (mod 2^32), the sequence of
// Delphi's Random, so that a seed gives the same numbers on every host.
std::atomic<uint32_t> g_seed{0};

uint32_t NextSeed() {
  uint32_t old = g_seed.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = old * 134775813u + 1u;
  } while (!g_seed.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return next;
}

}  // namespace

void RandSeed(uint32_t seed) { g_seed.store(seed, std::memory_order_relaxed); }

uint32_t GetRandSeed() { return g_seed.load(std::memory_order_relaxed); }

void Randomize() {
  uint64_t ns = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Fold all 64 bits in so that the fast-moving low bits of the clock reach every bit.
  ns ^= ns >> 33;
  ns *= 0xFF51AFD7ED558CCDull;
  ns ^= ns >> 33;
  RandSeed(static_cast<uint32_t>(ns));
}

double Random() { return NextSeed() * (1.0 / 4294967296.0); }

int32_t RandomInt(int32_t n) {
  if (n <= 0) return 0;
  // The high 32 bits of seed * n: in [0, n) and using the seed's best (high) bits.
  return static_cast<int32_t>((static_cast<uint64_t>(NextSeed()) * static_cast<uint32_t>(n)) >> 32);
}

double RandG(double mean, double stddev) {
  // Marsaglia's polar method; the second variate is dropped so that the generator keeps
  // its single 32-bit state.
  double u, v, s;
  do {
    u = 2.0 * Random() - 1.0;
    v = 2.0 * Random() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  return mean + stddev * u * std::sqrt(-2.0 * std::log(s) / s);
}

}  // namespace tss
