// tssLoweredCalls.cpp - the lowering of calls in expressions: comparisons, the logical
// operators, negation and the engine's own functions. The comparisons' closures are made
// in tssLoweredCompare*.cpp.
#include "runtime/tssLowerer.h"

namespace tss::detail {

LExpr TLowerer::Call(TFuncExpr& c) {
  std::vector<int32_t> eff;
  const int pat = Pattern(c, eff);
  const TFastOp op = c.Func->FastOp;
  const size_t n = c.Args.size();
  if (n == 2 && IsBinaryOperator(op)) {
    const LExpr a = Expr(c.Args[0]);
    const LExpr b = Expr(c.Args[1]);
    if (op == TFastOp::Add && a.kind == K::Str && b.kind == K::Str)
      return AnyOf(K::Str, StrForm(a, [&](auto fa) {
        return StrForm(b, [&](auto fb) -> const LNode* { return Make<LConcat<decltype(fa), decltype(fb)>>(fa, fb, &c); });
      }));
    switch (op) {
      case TFastOp::Gt: return AnyOf(K::Bool, Compare<ops::TCmpOp::Gt>(a, b));
      case TFastOp::Lt: return AnyOf(K::Bool, Compare<ops::TCmpOp::Lt>(a, b));
      case TFastOp::Eq: return AnyOf(K::Bool, Compare<ops::TCmpOp::Eq>(a, b));
      case TFastOp::Ne: return AnyOf(K::Bool, Compare<ops::TCmpOp::Ne>(a, b));
      case TFastOp::Ge: return AnyOf(K::Bool, Compare<ops::TCmpOp::Ge>(a, b));
      case TFastOp::Le: return AnyOf(K::Bool, Compare<ops::TCmpOp::Le>(a, b));
      default: return Arith(c, op, a, b);
    }
  }
  if (n == 2 && (op == TFastOp::And || op == TFastOp::Or || op == TFastOp::Xor)) {
    const LBool* a = NodeExpr<K::Bool>(c.Args[0]);
    const LBool* b = NodeExpr<K::Bool>(c.Args[1]);
    if (op == TFastOp::And) return AnyOf(K::Bool, Make<LLogic<ops::TLogicOp::And>>(a, b));
    if (op == TFastOp::Or) return AnyOf(K::Bool, Make<LLogic<ops::TLogicOp::Or>>(a, b));
    return AnyOf(K::Bool, Make<LLogic<ops::TLogicOp::Xor>>(a, b));
  }
  if (n == 1 && op == TFastOp::Not) return AnyOf(K::Bool, Make<LNot>(NodeExpr<K::Bool>(c.Args[0])));
  if (n == 1 && op == TFastOp::Neg) {
    const LExpr a = Expr(c.Args[0]);
    if (a.kind == K::Int) return AnyOf(K::Int, Make<LNegInt>(Node<K::Int>(a), &c));
    return AnyOf(K::Flt, Make<LNegFlt>(Node<K::Flt>(a)));
  }
  K k;
  if (!KindOfAt(c.Func->ResultType, k)) No();
  TCall call = Generic(c, pat, eff);
  switch (k) {
    case K::Int: return AnyOf(k, Make<LCallExpr<K::Int>>(std::move(call)));
    case K::Flt: return AnyOf(k, Make<LCallExpr<K::Flt>>(std::move(call)));
    case K::Bool: return AnyOf(k, Make<LCallExpr<K::Bool>>(std::move(call)));
    default: return AnyOf(k, Make<LCallExpr<K::Str>>(std::move(call)));
  }
}

}  // namespace tss::detail
