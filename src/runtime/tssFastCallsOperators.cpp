// tssFastCallsOperators.cpp - the specialised calls of the binary operators, made here
// for every operator and operand forms (tssFastCallsBinary.h).
#include "runtime/tssFastCallsBinary.h"

namespace tss::detail::fast {

#define TSS_BINARY_MAKE(op, a, b) template bool Binary<TFastOp::op, TForm::a, TForm::b>(TFuncExpr & n, Variant & out);
TSS_BINARY_ALL(TSS_BINARY_MAKE)
#undef TSS_BINARY_MAKE

TFastFn PickOperator(TFastOp op, TForm a, TForm b) {
  return VisitOperator(
      op,
      [&](auto k) -> TFastFn {
        constexpr TFastOp Op = decltype(k)::value;
        if constexpr (IsBinaryOperator(Op))
          return PickBinary<Op>(a, b);
        else
          return nullptr;
      },
      []() -> TFastFn { return nullptr; });
}

}  // namespace tss::detail::fast
