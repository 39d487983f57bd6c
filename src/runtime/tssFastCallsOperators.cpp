// tssFastCallsOperators.cpp - the specialised calls of the binary operators.
#include "runtime/tssFastCallsForms.h"

namespace tss::detail::fast {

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
