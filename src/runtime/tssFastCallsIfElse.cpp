// tssFastCallsIfElse.cpp - the specialised IF ELSE on a comparison.
#include "runtime/tssFastCallsBinary.h"

namespace tss::detail::fast {

TFastFn PickIfElseOp(const TExpr* cond) { return PickKnown<TIfElseOpFn, kElements>(cond); }

}  // namespace tss::detail::fast
