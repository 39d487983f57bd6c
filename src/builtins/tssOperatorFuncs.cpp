// tssOperatorFuncs.cpp - the operators' built-ins, one class per kind, registered row by
// row from the operator list (tssOperatorList.h); and inc and dec. Two integers take a
// checked 32-bit path; any float makes float arithmetic, whose overflow and division by
// zero are errors rather than IEEE special values. What each operation computes is its
// row's kernel in tssOps.h, shared with the lowered form.
#include "builtins/tssFunctionsInternal.h"
#include "runtime/tssOps.h"

namespace tss::detail {
namespace {

// The operator built-ins, one class per kind, computing through the row's kernel.

template <TBuiltinOp Op>
using KernelOf = typename TOpTraits<Op>::Kernel;

template <TBuiltinOp Op>
class TCompareFunc final : public TBuiltinFunc {
 public:
  TCompareFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = Op;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    const Variant& a = (*v[0]);
    const Variant& b = (*v[1]);
    const int c = a.IsInteger() && b.IsInteger() ? ops::Order(a.RawInt(), b.RawInt()) : VarCompare(a, b);
    Result = Variant(ops::Holds<KernelOf<Op>::kOp>(c));
  }
};

template <TBuiltinOp Op>
class TLogicFunc final : public TBuiltinFunc {
 public:
  TLogicFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = Op;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    Result = Variant(ops::Logic<KernelOf<Op>::kOp>((*v[0]).AsBoolean(), (*v[1]).AsBoolean()));
  }
};

// A boolean kernel takes its operand as a boolean. The one numeric unary operator,
// negation, is the value negation on the checked path (VarNeg: it also takes the
// integer kinds a host can store), which computes what its kernel does.
template <TBuiltinOp Op>
class TUnaryFunc final : public TBuiltinFunc {
 public:
  TUnaryFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = Op;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    using Kn = KernelOf<Op>;
    if constexpr (ops::ComputesBool<Kn>) {
      Result = Variant(Kn::Bool((*v[0]).AsBoolean()));
    } else {
      static_assert(std::is_same_v<Kn, ops::TNeg>, "a numeric unary operator other than negation needs its value form");
      Result = VarNeg((*v[0]));
    }
  }
};

// Two integers take the integer kernel; two strings join where the kernel joins them (a
// string with a number adds as numbers, as the value arithmetic does: a call of mixed
// result type can bring either); anything else the float kernel. A kernel of integers
// only takes its operands as integers.
template <TBuiltinOp Op>
class TArithFunc final : public TBuiltinFunc {
 public:
  TArithFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = Op;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    using Kn = KernelOf<Op>;
    const Variant& a = (*v[0]);
    const Variant& b = (*v[1]);
    if constexpr (!ops::ComputesFlt<Kn>) {
      const int32_t x = a.AsInteger(), y = b.AsInteger();
      Result = Variant(Kn::Int(x, y));
    } else {
      if constexpr (ops::ComputesInt<Kn>) {
        if (a.IsInteger() && b.IsInteger()) {
          Result = Variant(Kn::Int(a.RawInt(), b.RawInt()));
          return;
        }
      }
      if constexpr (ops::JoinsStrings<Kn>()) {
        if (a.IsString() && b.IsString()) {
          Result = detail::Join(a.RawStr(), b.RawStr(), Script->Limits.MaxStringLength);
          return;
        }
      }
      double x = a.AsFloat(), y = b.AsFloat();
      Result = Variant(Kn::Flt(x, y));
    }
  }
};

// Registers the operator of row Op with its kind's patterns; an arithmetic or unary
// kernel's members give its types (see tssOperatorList.h).
template <TBuiltinOp Op>
void AddOperator(TTessera* e, std::string_view name) {
  using Kn = KernelOf<Op>;
  constexpr TOpKind kind = TOpTraits<Op>::kKind;
  if constexpr (kind == TOpKind::Comparison) {
    auto* f = new TCompareFunc<Op>(name, atBOOLEAN, {atMULT, atMULT});
    f->AddArgs({atSTRING, atSTRING});
    f->AddArgs({atBOOLEAN, atBOOLEAN});
    e->AddFunction(f);
  } else if constexpr (kind == TOpKind::Logical) {
    e->AddFunction(new TLogicFunc<Op>(name, atBOOLEAN, {atBOOLEAN, atBOOLEAN}));
  } else if constexpr (kind == TOpKind::Unary) {
    if constexpr (ops::ComputesBool<Kn>)
      e->AddFunction(new TUnaryFunc<Op>(name, atBOOLEAN, {atBOOLEAN}));
    else
      e->AddFunction(new TUnaryFunc<Op>(name, atMULT, {atMULT}));
  } else {
    static_assert(kind == TOpKind::Arithmetic);
    if constexpr (!ops::ComputesFlt<Kn>) {
      e->AddFunction(new TArithFunc<Op>(name, atINTEGER, {atINTEGER, atINTEGER}));
    } else if constexpr (!ops::ComputesInt<Kn>) {
      e->AddFunction(new TArithFunc<Op>(name, atFLOAT, {atMULT, atMULT}));
    } else if constexpr (ops::JoinsStrings<Kn>()) {
      auto* f = new TArithFunc<Op>(name, atADD, {atMULT, atMULT});
      f->AddArgs({atSTRING, atSTRING});
      e->AddFunction(f);
    } else {
      e->AddFunction(new TArithFunc<Op>(name, atMULT, {atMULT, atMULT}));
    }
  }
}

template <bool isDec>
class TIncFunc final : public TBuiltinFunc {
 public:
  TIncFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = isDec ? TBuiltinOp::Dec : TBuiltinOp::Inc;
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
#define TSS_ADD_OPERATOR(id, name, token, level, kind, kernel) AddOperator<TBuiltinOp::id>(e, name);
  TSS_OPERATORS(TSS_ADD_OPERATOR)
#undef TSS_ADD_OPERATOR
  auto* inc = new TIncFunc<false>("inc", atVOID, {atVAR | atMULT});
  inc->AddArgs({atVAR | atMULT, atMULT});
  e->AddFunction(inc);
  auto* dec = new TIncFunc<true>("dec", atVOID, {atVAR | atMULT});
  dec->AddArgs({atVAR | atMULT, atMULT});
  e->AddFunction(dec);
}

}  // namespace tss::detail
