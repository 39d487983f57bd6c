// tssLoweredCalls.cpp - the lowering of calls in expressions: the operators (by their
// rows' kinds and kernels) and the engine's own functions. The comparisons' closures are
// made in tssLoweredCompare*.cpp.
#include <algorithm>

#include "runtime/tssKernelFunc.h"
#include "runtime/tssLowerer.h"

namespace tss::detail {

// A call of the operator of row Op, with the operand count of its kind: through its
// kernel, the operands lowered left to right.
template <TBuiltinOp Op>
LExpr TLowerer::Operator(TFuncExpr& c) {
  using Kn = typename TOpTraits<Op>::Kernel;
  constexpr TOpKind kind = TOpTraits<Op>::kKind;
  if constexpr (kind == TOpKind::Arithmetic || kind == TOpKind::Comparison) {
    const LExpr a = Expr(c.Args[0]);
    const LExpr b = Expr(c.Args[1]);
    if constexpr (ops::JoinsStrings<Kn>())
      if (a.kind == K::Str && b.kind == K::Str)
        return AnyOf(K::Str, StrForm(a, [&](auto fa) {
          return StrForm(b, [&](auto fb) -> const LNode* { return Make<LConcat<decltype(fa), decltype(fb)>>(fa, fb, &c); });
        }));
    if constexpr (kind == TOpKind::Comparison) return AnyOf(K::Bool, Compare<Kn::kOp>(a, b));
    else return Arith(c, Op, a, b);
  } else if constexpr (kind == TOpKind::Logical) {
    const LBool* a = NodeExpr<K::Bool>(c.Args[0]);
    const LBool* b = NodeExpr<K::Bool>(c.Args[1]);
    return AnyOf(K::Bool, Make<LLogic<Kn::kOp>>(a, b));
  } else {
    static_assert(kind == TOpKind::Unary);
    static_assert(std::is_same_v<Kn, ops::TNot> || std::is_same_v<Kn, ops::TNeg>,
                  "a unary operator other than not and negation needs its closures (tssLoweredNodes.h)");
    if constexpr (std::is_same_v<Kn, ops::TNot>) {
      return AnyOf(K::Bool, Make<LNot>(NodeExpr<K::Bool>(c.Args[0])));
    } else {
      const LExpr a = Expr(c.Args[0]);
      if (a.kind == K::Int) return AnyOf(K::Int, Make<LNegInt>(Node<K::Int>(a), &c));
      return AnyOf(K::Flt, Make<LNegFlt>(Node<K::Flt>(a)));
    }
  }
}

LExpr TLowerer::Call(TFuncExpr& c) {
  struct TDepth {
    int& d;
    ~TDepth() { --d; }
  } depth{++callDepth_};
  if (RunsHostCode(c.Func)) {
    if (!hostExpr_) No();
    K k;
    if (!KindOfAt(c.Func->ResultType, k)) No();
    TCall call = HostArgs(c);
    afterHost_ = true;
    // Its own end, those of the calls around it, and the assignment's.
    hostPumps_ = uint8_t(std::min(callDepth_ + 1, 255));
    switch (k) {
      case K::Int: return AnyOf(k, MakeHostValue<K::Int>(std::move(call)));
      case K::Flt: return AnyOf(k, MakeHostValue<K::Flt>(std::move(call)));
      case K::Bool: return AnyOf(k, MakeHostValue<K::Bool>(std::move(call)));
      default: return AnyOf(k, MakeHostValue<K::Str>(std::move(call)));
    }
  }
  std::vector<int32_t> eff;
  const int pat = Pattern(c, eff);
  const TBuiltinOp op = c.Func->BuiltinOp;
  const size_t n = c.Args.size();
  if (const TOpKind kind = OperatorKind(op); kind != TOpKind::None && n == OperandCount(kind))
    return VisitOperator(op, [&](auto o) { return Operator<decltype(o)::value>(c); }, []() -> LExpr { No(); });
  if (auto* r = dynamic_cast<TRoutineFunc*>(c.Func)) return RoutineCall(c, *r, pat, eff);
  if (auto* f = dynamic_cast<TFloatKernelFunc*>(c.Func); f && n == 1 && !(eff[0] & (atVAR | atFUNC))) {
    const LExpr x = Expr(c.Args[0]);
    if (x.kind == K::Int || x.kind == K::Flt)
      return WithFloatForm(x, [&](auto a) {
        return AnyOf(K::Flt, Make<LKernelCall<decltype(a)>>(a, f->Kernel, &c));
      });
    return CallExpr(K::Flt, Generic(c, pat, eff));
  }
  K k;
  if (!KindOfAt(c.Func->ResultType, k)) No();
  return CallExpr(k, Generic(c, pat, eff));
}

LExpr TLowerer::CallExpr(K k, TCall call) {
  switch (k) {
    case K::Int: return AnyOf(k, Make<LCallExpr<K::Int>>(std::move(call)));
    case K::Flt: return AnyOf(k, Make<LCallExpr<K::Flt>>(std::move(call)));
    case K::Bool: return AnyOf(k, Make<LCallExpr<K::Bool>>(std::move(call)));
    default: return AnyOf(k, Make<LCallExpr<K::Str>>(std::move(call)));
  }
}

}  // namespace tss::detail
