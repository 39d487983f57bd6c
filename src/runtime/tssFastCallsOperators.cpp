// tssFastCallsOperators.cpp - the specialised calls of the binary operators.
#include "runtime/tssFastCallsForms.h"

namespace tss::detail::fast {

TFastFn PickOperator(TFastOp op, TForm a, TForm b) {
  return ForOp<TSS_ARITHMETIC, TSS_COMPARISONS>(op, [&](auto k) { return PickBinary<decltype(k)::value>(a, b); });
}

}  // namespace tss::detail::fast
