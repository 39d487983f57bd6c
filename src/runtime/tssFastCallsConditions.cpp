// tssFastCallsConditions.cpp - the specialised IF, IF ELSE and WHILE on a comparison.
#include "runtime/tssFastCallsForms.h"

namespace tss::detail::fast {

TFastFn PickIfOp(const TExpr* cond) { return PickKnown<TIfOpFn, kElements>(cond); }
TFastFn PickIfElseOp(const TExpr* cond) { return PickKnown<TIfElseOpFn, kElements>(cond); }
TFastFn PickWhileOp(const TExpr* cond) { return PickKnown<TWhileOpFn, kElements>(cond); }

}  // namespace tss::detail::fast
