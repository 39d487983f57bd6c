// tssFastCallsConditions.cpp - the specialised IF on a comparison; IF ELSE and WHILE are in
// tssFastCallsIfElse.cpp and tssFastCallsWhile.cpp (each makes a path for every
// comparison and operand forms).
#include "runtime/tssFastCallsBinary.h"

namespace tss::detail::fast {

TFastFn PickIfOp(const TExpr* cond) { return PickKnown<TIfOpFn, kElements>(cond); }

}  // namespace tss::detail::fast
