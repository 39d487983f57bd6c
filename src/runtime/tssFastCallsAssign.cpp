// tssFastCallsAssign.cpp - the specialised assignments of an operator's value.
#include "runtime/tssFastCallsBinary.h"

namespace tss::detail::fast {

TFastFn PickAssignOp(const TExpr* value) { return PickKnown<TAssignOpFn, kCalls>(value); }

}  // namespace tss::detail::fast
