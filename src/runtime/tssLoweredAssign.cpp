// tssLoweredAssign.cpp - the lowering of assignments to plain variables, the string
// append among them. Assignments of an arithmetic operator's value are made in
// tssLoweredSetKnown.cpp, stores into elements in tssLoweredStore.cpp.
#include "runtime/tssLowerer.h"

namespace tss::detail {

const LStmt* TLowerer::Set(TFuncExpr& c) {
  if (c.Args.size() != 2) No();
  TExpr* target = c.Args[0];
  if (HasHostCall(c.Args[1])) return SetHost(c);
  if (const LStmt* a = Append(target, c.Args[1])) return a;
  if (target->Kind == TExprKind::Var && c.Args[1]->Kind == TExprKind::Func) {
    auto& v = *static_cast<TFuncExpr*>(c.Args[1]);
    const TBuiltinOp op = v.Func->BuiltinOp;
    if (v.Args.size() == 2 && IsArithmetic(op)) {
      std::vector<int32_t> eff;
      Pattern(v, eff);
      const LExpr a = Expr(v.Args[0]);
      const LExpr b = Expr(v.Args[1]);
      TDataItem* item = static_cast<TVarExpr*>(target)->DataItem;
      if (a.kind == K::Str) {
        if (op != TBuiltinOp::Add) No();
        const LNode* joined = StrForm(a, [&](auto fa) {
          return StrForm(b, [&](auto fb) -> const LNode* { return Make<LConcat<decltype(fa), decltype(fb)>>(fa, fb, &v); });
        });
        Define(item, K::Str);
        return Make<LSetVar<K::Str, Any<K::Str>>>(item, Any<K::Str>{static_cast<const LStr*>(joined)});
      }
      return SetKnown(v, op, a, b, item);
    }
  }
  const LExpr x = Expr(c.Args[1]);
  if (target->Kind == TExprKind::Var) {
    TDataItem* item = static_cast<TVarExpr*>(target)->DataItem;
    Define(item, x.kind);
    auto make = [&](auto kind) {
      constexpr K Kd = decltype(kind)::value;
      return WithForm<Kd>(x, [&](auto f) -> const LStmt* { return Make<LSetVar<Kd, decltype(f)>>(item, f); });
    };
    switch (x.kind) {
      case K::Int: return make(std::integral_constant<K, K::Int>{});
      case K::Flt: return make(std::integral_constant<K, K::Flt>{});
      case K::Bool: return make(std::integral_constant<K, K::Bool>{});
      default: return make(std::integral_constant<K, K::Str>{});
    }
  }
  if (target->Kind != TExprKind::Array) No();
  return StoreElement(static_cast<TArrayExpr*>(target), x);
}

// x := x + y with x a string variable, or null for another shape.
const LStmt* TLowerer::Append(TExpr* target, TExpr* value) {
  if (target->Kind != TExprKind::Var || value->Kind != TExprKind::Func) return nullptr;
  auto& v = *static_cast<TFuncExpr*>(value);
  TDataItem* item = static_cast<TVarExpr*>(target)->DataItem;
  if (v.Func->BuiltinOp != TBuiltinOp::Add || v.Args.size() != 2 || v.Args[0]->Kind != TExprKind::Var ||
      static_cast<TVarExpr*>(v.Args[0])->DataItem != item)
    return nullptr;
  const LExpr a = Expr(v.Args[0]);
  if (a.kind != K::Str || !item->PlainVariable) return nullptr;
  std::vector<int32_t> eff;
  Pattern(v, eff);
  const LExpr b = Expr(v.Args[1]);
  if (b.kind != K::Str) No();
  return StrForm(b, [&](auto fb) -> const LStmt* { return Make<LAppend<decltype(fb)>>(&item->Value.InPlace(), fb, &v); });
}

}  // namespace tss::detail
