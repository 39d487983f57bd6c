// tssLoweredArith.cpp - the lowering of the arithmetic operators in expressions.
#include "runtime/tssLowerer.h"

namespace tss::detail {

LExpr TLowerer::Arith(TFuncExpr& c, TBuiltinOp op, const LExpr& a, const LExpr& b) {
  return ArithK<LExpr>(c, op, a, b, [&](auto kind, auto node) -> LExpr {
    return AnyOf(decltype(kind)::value, Make<decltype(node)>(std::move(node)));
  });
}

}  // namespace tss::detail
