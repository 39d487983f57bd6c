// tssFastCallsOperators.cpp - the specialised calls of the binary operators, made here
// for every operator and operand forms (tssFastCallsBinary.h).
#include "runtime/tssFastCallsBinary.h"

namespace tss::detail::fast {

#define TSS_BINARY_MAKE(op, a, b) template bool Binary<TFastOp::op, TForm::a, TForm::b>(TFuncExpr & n, Variant & out);
TSS_BINARY_ALL(TSS_BINARY_MAKE)
#undef TSS_BINARY_MAKE

TFastFn PickOperator(TFastOp op, TForm a, TForm b) {
  return ForOp<TSS_ARITHMETIC, TSS_COMPARISONS>(op, [&](auto k) { return PickBinary<decltype(k)::value>(a, b); });
}

}  // namespace tss::detail::fast
