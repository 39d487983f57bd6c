// tssOperatorFuncs.cpp - the operators: comparisons, logic, arithmetic, inc and dec.
// Two integers take a checked 32-bit path; any float makes float arithmetic, whose
// overflow and division by zero are errors rather than IEEE special values. What each
// operation computes lives in tssOps.h, shared with the specialised call paths.
#include "builtins/tssFunctionsInternal.h"
#include "runtime/tssOps.h"

namespace tss::detail {
namespace {


using ops::TCmpOp;
using ops::TLogicOp;

template <TCmpOp op>
class TCompareFunc final : public TBuiltinFunc {
 public:
  TCompareFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    constexpr TFastOp fast[] = {TFastOp::Gt, TFastOp::Lt, TFastOp::Eq, TFastOp::Ne, TFastOp::Ge, TFastOp::Le};
    FastOp = fast[int(op)];
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    const Variant& a = (*v[0]);
    const Variant& b = (*v[1]);
    const int c = a.IsInteger() && b.IsInteger() ? ops::Order(a.RawInt(), b.RawInt()) : VarCompare(a, b);
    Result = Variant(ops::Holds<op>(c));
  }
};

class TNotFunc final : public TBuiltinFunc {
 public:
  TNotFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = TFastOp::Not;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override { Result = Variant(ops::Not((*v[0]).AsBoolean())); }
};

template <TLogicOp op>
class TLogicFunc final : public TBuiltinFunc {
 public:
  TLogicFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = op == TLogicOp::And ? TFastOp::And : op == TLogicOp::Or ? TFastOp::Or : TFastOp::Xor;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    Result = Variant(ops::Logic<op>((*v[0]).AsBoolean(), (*v[1]).AsBoolean()));
  }
};

class TNegFunc final : public TBuiltinFunc {
 public:
  TNegFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = TFastOp::Neg;
  }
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
      const int32_t x = a.RawInt(), y = b.RawInt();
      Result = Variant(op == TArith::Add ? ops::AddInt(x, y) : op == TArith::Sub ? ops::SubInt(x, y) : ops::MulInt(x, y));
      return;
    }
    // Two strings join; a string with a number adds as numbers, as the value arithmetic
    // does (a call of mixed result type can bring either).
    if (op == TArith::Add && a.IsString() && b.IsString()) {
      Result = detail::Join(a.RawStr(), b.RawStr(), Script->Limits.MaxStringLength);
      return;
    }
    double x = a.AsFloat(), y = b.AsFloat();
    Result = Variant(op == TArith::Add ? ops::AddFloat(x, y) : op == TArith::Sub ? ops::SubFloat(x, y) : ops::MulFloat(x, y));
  }
};

class TDivideFunc final : public TBuiltinFunc {
 public:
  TDivideFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = TFastOp::Divide;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    Result = Variant(ops::Divide((*v[0]).AsFloat(), (*v[1]).AsFloat()));
  }
};

template <bool isMod>
class TIntDivFunc final : public TBuiltinFunc {
 public:
  TIntDivFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = isMod ? TFastOp::Mod : TFastOp::IntDiv;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    const int32_t a = (*v[0]).AsInteger(), b = (*v[1]).AsInteger();
    Result = Variant(isMod ? ops::ModInt(a, b) : ops::DivInt(a, b));
  }
};

template <bool isDec>
class TIncFunc final : public TBuiltinFunc {
 public:
  TIncFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    FastOp = isDec ? TFastOp::Dec : TFastOp::Inc;
  }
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
  cmp(new TCompareFunc<TCmpOp::Gt>(">", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmpOp::Lt>("<", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmpOp::Eq>("=", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmpOp::Ne>("<>", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmpOp::Ge>(">=", atBOOLEAN, {atMULT, atMULT}));
  cmp(new TCompareFunc<TCmpOp::Le>("<=", atBOOLEAN, {atMULT, atMULT}));
  e->AddFunction(new TNotFunc("not", atBOOLEAN, {atBOOLEAN}));
  e->AddFunction(new TLogicFunc<TLogicOp::And>("and", atBOOLEAN, {atBOOLEAN, atBOOLEAN}));
  e->AddFunction(new TLogicFunc<TLogicOp::Or>("or", atBOOLEAN, {atBOOLEAN, atBOOLEAN}));
  e->AddFunction(new TLogicFunc<TLogicOp::Xor>("xor", atBOOLEAN, {atBOOLEAN, atBOOLEAN}));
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
