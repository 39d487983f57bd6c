// tssOperatorFuncs.cpp - the operators: comparisons, logic, arithmetic, inc and dec.
// Two integers take a checked 32-bit path; any float makes float arithmetic, whose
// overflow and division by zero are errors rather than IEEE special values.
#include <cmath>

#include "builtins/tssFunctionsInternal.h"

namespace tss::detail {
namespace {


enum class TCmp { Gt, Lt, Eq, Ne, Ge, Le };

template <TCmp op>
class TCompareFunc final : public TBuiltinFunc {
 public:
  TCompareFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    constexpr TFastOp ops[] = {TFastOp::Gt, TFastOp::Lt, TFastOp::Eq, TFastOp::Ne, TFastOp::Ge, TFastOp::Le};
    FastOp = ops[int(op)];
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    const Variant& a = (*v[0]);
    const Variant& b = (*v[1]);
    int c;
    if (a.IsInteger() && b.IsInteger())
      c = a.RawInt() < b.RawInt() ? -1 : (a.RawInt() > b.RawInt() ? 1 : 0);
    else
      c = VarCompare(a, b);
    bool r;
    switch (op) {
      case TCmp::Gt: r = c > 0; break;
      case TCmp::Lt: r = c < 0; break;
      case TCmp::Eq: r = c == 0; break;
      case TCmp::Ne: r = c != 0; break;
      case TCmp::Ge: r = c >= 0; break;
      default: r = c <= 0; break;
    }
    Result = Variant(r);
  }
};

class TNotFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override { Result = Variant(!(*v[0]).AsBoolean()); }
};

enum class TLogic { And, Or, Xor };

template <TLogic op>
class TLogicFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    bool a = (*v[0]).AsBoolean(), b = (*v[1]).AsBoolean();
    Result = Variant(op == TLogic::And ? (a && b) : op == TLogic::Or ? (a || b) : (a != b));
  }
};

class TNegFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override { Result = VarNeg((*v[0])); }
};

enum class TArith { Add, Sub, Mul };

template <TArith op>
class TArithFunc final : public TBuiltinFunc {
 public:
  TArithFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = op == TArith::Add ? TFastOp::Add : op == TArith::Sub ? TFastOp::Sub : TFastOp::Mul;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    const Variant& a = (*v[0]);
    const Variant& b = (*v[1]);
    if (a.IsInteger() && b.IsInteger()) {
      int32_t r;
      bool ovf = op == TArith::Add   ? __builtin_add_overflow(a.RawInt(), b.RawInt(), &r)
                 : op == TArith::Sub ? __builtin_sub_overflow(a.RawInt(), b.RawInt(), &r)
                                     : __builtin_mul_overflow(a.RawInt(), b.RawInt(), &r);
      if (ovf) [[unlikely]]
        RaiseIntOverflow();
      Result = Variant(r);
      return;
    }
    if (op == TArith::Add && a.IsString()) {
      const std::string_view x = a.RawStr(), y = b.RawStr();
      if (x.size() + y.size() > Script->Limits.MaxStringLength) [[unlikely]]
        RaiseRTE(TMsg::rteStringTooLong, {(long long)Script->Limits.MaxStringLength});
      Result = Variant::Concat(x, y);
      return;
    }
    double x = a.AsFloat(), y = b.AsFloat();
    Result = Variant(CheckFloat(op == TArith::Add ? x + y : op == TArith::Sub ? x - y : x * y));
  }
};

class TDivideFunc final : public TBuiltinFunc {
 public:
  TDivideFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = TFastOp::Divide;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    double x = (*v[0]).AsFloat(), y = (*v[1]).AsFloat();
    if (y == 0.0) [[unlikely]] {
      if (x == 0.0 || std::isnan(x)) RaiseInvalidOp();
      RaiseZeroDivide();
    }
    Result = Variant(CheckFloat(x / y));
  }
};

template <bool isMod>
class TIntDivFunc final : public TBuiltinFunc {
 public:
  TIntDivFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = isMod ? TFastOp::Mod : TFastOp::IntDiv;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    int32_t a = (*v[0]).AsInteger(), b = (*v[1]).AsInteger();
    if (b == 0) [[unlikely]]
      RaiseDivByZero();
    if (b == -1) {
      // The one quotient outside the range: the smallest integer divided by -1.
      if (isMod) {
        Result = Variant(int32_t(0));
        return;
      }
      if (a == INT32_MIN) RaiseIntOverflow();
    }
    Result = Variant(isMod ? a % b : a / b);
  }
};

template <bool isDec>
class TIncFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  void EvaluateFast(int pat, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant&) override {
    TVarExpr* var = VarNode(args, 0);
    Variant cur = var->Eval();
    Variant by = pat == 0 ? Variant(int32_t(1)) : (*v[1]);
    Variant r = isDec ? VarSub(cur, by) : VarAdd(cur, by);
    if (r.IsDouble()) CheckFloat(r.RawDouble());
    var->SetValue(r);
  }
};

}  // namespace

void AddOperatorFunctions(TTessera* e) {
  auto cmp = [e](TFunction* f) {
    f->AddArgs({atSTRING, atSTRING});
    f->AddArgs({atBOOLEAN, atBOOLEAN});
    e->AddFunction(f);
  };
  cmp(new TCompareFunc<TCmp::Gt>(">", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmp::Lt>("<", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmp::Eq>("=", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmp::Ne>("<>", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmp::Ge>(">=", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmp::Le>("<=", atBOOLEAN, {atMULT, atMULT}));
  e->AddFunction(new TNotFunc("not", atBOOLEAN, {atBOOLEAN}));
  e->AddFunction(new TLogicFunc<TLogic::And>("and", atBOOLEAN, {atBOOLEAN, atBOOLEAN}));
  e->AddFunction(new TLogicFunc<TLogic::Or>("or", atBOOLEAN, {atBOOLEAN, atBOOLEAN}));
  e->AddFunction(new TLogicFunc<TLogic::Xor>("xor", atBOOLEAN, {atBOOLEAN, atBOOLEAN}));
  e->AddFunction(new TNegFunc("~", atMULT, {atMULT}));
  auto* add = new TArithFunc<TArith::Add>("+", atADD, {atMULT, atMULT});
  add->AddArgs({atSTRING, atSTRING});
  e->AddFunction(add);
  e->AddFunction(new TArithFunc<TArith::Sub>("-", atMULT, {atMULT, atMULT}));
  e->AddFunction(new TArithFunc<TArith::Mul>("*", atMULT, {atMULT, atMULT}));
  e->AddFunction(new TDivideFunc("/", atFLOAT, {atMULT, atMULT}));
  e->AddFunction(new TIntDivFunc<false>("div", atINTEGER, {atINTEGER, atINTEGER}));
  e->AddFunction(new TIntDivFunc<true>("mod", atINTEGER, {atINTEGER, atINTEGER}));
  auto* inc = new TIncFunc<false>("inc", atVOID, {atVAR | atMULT});
  inc->AddArgs({atVAR | atMULT, atMULT});
  e->AddFunction(inc);
  auto* dec = new TIncFunc<true>("dec", atVOID, {atVAR | atMULT});
  dec->AddArgs({atVAR | atMULT, atMULT});
  e->AddFunction(dec);
}

}  // namespace tss::detail
