// tssOps.h - what the engine's operators compute on plain values, written once: checked
// 32-bit integer arithmetic, float arithmetic whose NaN and infinities are errors, the
// order the value comparison gives two numbers, and the logical operators. The operator
// functions, the Variant helpers and the lowered form's closures all compute through
// these, so no path can give an operation a meaning of its own. Internal: not installed.
#pragma once
#include <cmath>
#include <cstdint>

#include "platform/tssException.h"
#include "platform/tssExport.h"

namespace tss::ops {

enum class TCmpOp : uint8_t { Gt, Lt, Eq, Ne, Ge, Le };
enum class TLogicOp : uint8_t { And, Or, Xor };

// The value comparison's order: -1, 0 or 1. NaN is neither below nor above anything, so
// it orders equal to every number: nan = nan, nan >= 1.0 and nan <= 1.0 all hold, while
// nan < 1.0 and nan <> nan do not.
TSS_HOT_INLINE int Order(int32_t x, int32_t y) { return x < y ? -1 : (x > y ? 1 : 0); }
TSS_HOT_INLINE int Order(double x, double y) { return x < y ? -1 : (x > y ? 1 : 0); }

// Whether the comparison holds for an order c.
template <TCmpOp Op>
TSS_HOT_INLINE bool Holds(int c) {
  if constexpr (Op == TCmpOp::Gt) return c > 0;
  else if constexpr (Op == TCmpOp::Lt) return c < 0;
  else if constexpr (Op == TCmpOp::Eq) return c == 0;
  else if constexpr (Op == TCmpOp::Ne) return c != 0;
  else if constexpr (Op == TCmpOp::Ge) return c >= 0;
  else return c <= 0;
}

// 32-bit integers: an overflow is the platform's integer-overflow error, never a wrap.
TSS_HOT_INLINE int32_t AddInt(int32_t x, int32_t y) {
  int32_t r;
  if (__builtin_add_overflow(x, y, &r)) [[unlikely]] RaiseIntOverflow();
  return r;
}
TSS_HOT_INLINE int32_t SubInt(int32_t x, int32_t y) {
  int32_t r;
  if (__builtin_sub_overflow(x, y, &r)) [[unlikely]] RaiseIntOverflow();
  return r;
}
TSS_HOT_INLINE int32_t MulInt(int32_t x, int32_t y) {
  int32_t r;
  if (__builtin_mul_overflow(x, y, &r)) [[unlikely]] RaiseIntOverflow();
  return r;
}
TSS_HOT_INLINE int32_t NegInt(int32_t x) { return SubInt(0, x); }
// Truncated toward zero; the smallest integer divided by -1 is the one quotient outside
// the range.
TSS_HOT_INLINE int32_t DivInt(int32_t x, int32_t y) {
  if (y == 0) [[unlikely]] RaiseDivByZero();
  if (y == -1 && x == INT32_MIN) [[unlikely]] RaiseIntOverflow();
  return x / y;
}
// The sign of the left operand; x % -1 is 0 (and would trap for the smallest integer).
TSS_HOT_INLINE int32_t ModInt(int32_t x, int32_t y) {
  if (y == 0) [[unlikely]] RaiseDivByZero();
  return y == -1 ? 0 : x % y;
}

// div and mod by a divisor known before the loop runs, |d| >= 2: the quotient and
// remainder DivInt and ModInt give, by a multiplication with a precomputed reciprocal
// instead of a division (for 32-bit operands, M = floor((2^64 - 1) / |d|) + 1 gives
// floor(|x| / |d|) as the high word of M * |x|, and the remainder from the low word).
class TConstDivisor {
 public:
  static bool Fits(int32_t d) { return d >= 2 || d <= -2; }
  explicit TConstDivisor(int32_t d)
      : negative_(d < 0), abs_(d < 0 ? 0u - uint32_t(d) : uint32_t(d)), m_(UINT64_MAX / abs_ + 1) {}
  TSS_HOT_INLINE int32_t Div(int32_t x) const {
    const uint32_t q = uint32_t((static_cast<unsigned __int128>(m_) * Abs(x)) >> 64);
    return (x < 0) != negative_ ? int32_t(0u - q) : int32_t(q);
  }
  TSS_HOT_INLINE int32_t Mod(int32_t x) const {
    const uint64_t low = m_ * Abs(x);
    const uint32_t r = uint32_t((static_cast<unsigned __int128>(low) * abs_) >> 64);
    return x < 0 ? int32_t(0u - r) : int32_t(r);
  }

 private:
  static uint32_t Abs(int32_t x) { return x < 0 ? 0u - uint32_t(x) : uint32_t(x); }
  bool negative_;
  uint32_t abs_;
  uint64_t m_;
};

// Floats as the operators deliver them: a NaN or infinite result is an error.
TSS_HOT_INLINE double AddFloat(double x, double y) { return CheckFloat(x + y); }
TSS_HOT_INLINE double SubFloat(double x, double y) { return CheckFloat(x - y); }
TSS_HOT_INLINE double MulFloat(double x, double y) { return CheckFloat(x * y); }
// Division by zero: 0/0 and NaN/0 are invalid operations (their quotient is no number),
// anything else a division by zero.
TSS_HOT_INLINE double Divide(double x, double y) {
  if (y == 0.0) [[unlikely]] {
    if (x == 0.0 || std::isnan(x)) RaiseInvalidOp();
    RaiseZeroDivide();
  }
  return CheckFloat(x / y);
}

template <TLogicOp Op>
TSS_HOT_INLINE bool Logic(bool a, bool b) {
  if constexpr (Op == TLogicOp::And) return a && b;
  else if constexpr (Op == TLogicOp::Or) return a || b;
  else return a != b;
}
TSS_HOT_INLINE bool Not(bool a) { return !a; }

// ---- the kernels the operator list (tssOperatorList.h) names, one per operator ------
// Which of Int, Flt and Bool a kernel has is what the per-kind code looks at (see the
// list), so a kernel has exactly the members its operator computes.

struct TAdd {
  static constexpr bool kJoinsStrings = true;
  TSS_HOT_INLINE static int32_t Int(int32_t x, int32_t y) { return AddInt(x, y); }
  TSS_HOT_INLINE static double Flt(double x, double y) { return AddFloat(x, y); }
};
struct TSub {
  TSS_HOT_INLINE static int32_t Int(int32_t x, int32_t y) { return SubInt(x, y); }
  TSS_HOT_INLINE static double Flt(double x, double y) { return SubFloat(x, y); }
};
struct TMul {
  TSS_HOT_INLINE static int32_t Int(int32_t x, int32_t y) { return MulInt(x, y); }
  TSS_HOT_INLINE static double Flt(double x, double y) { return MulFloat(x, y); }
};
// Integers divide as floats: the operands are converted, never truncated.
struct TDivide {
  TSS_HOT_INLINE static double Flt(double x, double y) { return Divide(x, y); }
};
// div and mod have a form by a constant divisor (ByConst), for divisors that Fits.
struct TIntDiv {
  TSS_HOT_INLINE static int32_t Int(int32_t x, int32_t y) { return DivInt(x, y); }
  TSS_HOT_INLINE static int32_t ByConst(const TConstDivisor& d, int32_t x) { return d.Div(x); }
};
struct TMod {
  TSS_HOT_INLINE static int32_t Int(int32_t x, int32_t y) { return ModInt(x, y); }
  TSS_HOT_INLINE static int32_t ByConst(const TConstDivisor& d, int32_t x) { return d.Mod(x); }
};

template <TCmpOp Op>
struct TCompare {
  static constexpr TCmpOp kOp = Op;
};

template <TLogicOp Op>
struct TLogic {
  static constexpr TLogicOp kOp = Op;
};

struct TNot {
  TSS_HOT_INLINE static bool Bool(bool a) { return Not(a); }
};
// The float negation, as the value negation makes it: unchecked.
struct TNeg {
  TSS_HOT_INLINE static int32_t Int(int32_t x) { return NegInt(x); }
  TSS_HOT_INLINE static double Flt(double x) { return -x; }
};

// What a kernel computes.
template <class Kn>
concept ComputesInt = requires { &Kn::Int; };
template <class Kn>
concept ComputesFlt = requires { &Kn::Flt; };
template <class Kn>
concept ComputesBool = requires { &Kn::Bool; };
template <class Kn>
concept DividesByConst = requires { &Kn::ByConst; };
template <class Kn>
constexpr bool JoinsStrings() {
  if constexpr (requires { Kn::kJoinsStrings; }) return Kn::kJoinsStrings;
  else return false;
}

}  // namespace tss::ops
