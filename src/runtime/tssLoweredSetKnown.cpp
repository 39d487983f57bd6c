// tssLoweredSetKnown.cpp - the lowering of an assignment of an arithmetic operator's value
// to a plain variable: the operator's closure for every operand forms, embedded in the
// assignment so that its evaluation is a direct call.
#include "runtime/tssLowerer.h"

namespace tss::detail {

const LStmt* TLowerer::SetKnown(TFuncExpr& v, TBuiltinOp op, const LExpr& a, const LExpr& b, TDataItem* item) {
  return ArithK<const LStmt*>(v, op, a, b, [&](auto kind, auto node) -> const LStmt* {
    constexpr K Kd = decltype(kind)::value;
    Define(item, Kd);
    return Make<LSetKnown<Kd, decltype(node)>>(item, std::move(node));
  });
}

}  // namespace tss::detail
