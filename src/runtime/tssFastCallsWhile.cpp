// tssFastCallsWhile.cpp - the specialised WHILE on a comparison.
#include "runtime/tssFastCallsBinary.h"

namespace tss::detail::fast {

TFastFn PickWhileOp(const TExpr* cond) { return PickKnown<TWhileOpFn, kElements>(cond); }

}  // namespace tss::detail::fast
