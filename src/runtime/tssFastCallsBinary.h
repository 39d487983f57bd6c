// tssFastCallsBinary.h - the specialised binary operator calls (Binary) made once, in
// tssFastCallsOperators.cpp, for every operator and pair of operand forms: the
// statements that enter an operator inline (TKnownBinary) compare a node's path with
// them, which would otherwise make an out-of-line copy of each in every file of those
// statements. Internal: not installed.
#pragma once
#include "runtime/tssFastCallsForms.h"

// X(op, a, b) for every operator the specialised calls compute in place and every pair
// of the operand forms Binary is made for.
#define TSS_BINARY_B(X, op, a) X(op, a, Const) X(op, a, Var) X(op, a, Call) X(op, a, Elem)
#define TSS_BINARY_A(X, op) \
  TSS_BINARY_B(X, op, Const) TSS_BINARY_B(X, op, Var) TSS_BINARY_B(X, op, Call) TSS_BINARY_B(X, op, Elem)
#define TSS_BINARY_ALL(X)                                                                             \
  TSS_BINARY_A(X, Add) TSS_BINARY_A(X, Sub) TSS_BINARY_A(X, Mul) TSS_BINARY_A(X, Divide)              \
  TSS_BINARY_A(X, IntDiv) TSS_BINARY_A(X, Mod) TSS_BINARY_A(X, Gt) TSS_BINARY_A(X, Lt)                \
  TSS_BINARY_A(X, Eq) TSS_BINARY_A(X, Ne) TSS_BINARY_A(X, Ge) TSS_BINARY_A(X, Le)

namespace tss::detail::fast {

#define TSS_BINARY_EXTERN(op, a, b) \
  extern template bool Binary<TFastOp::op, TForm::a, TForm::b>(TFuncExpr & n, Variant & out);
TSS_BINARY_ALL(TSS_BINARY_EXTERN)
#undef TSS_BINARY_EXTERN

}  // namespace tss::detail::fast
