// tssLoweredStoreInt.cpp - the stores into integer array elements.
#include "runtime/tssLoweredStoreKinds.h"

namespace tss::detail {

template const LStmt* TLowerer::StoreElementOf<K::Int>(TArrayExpr* el, const LExpr& x, Variant* arr);

}  // namespace tss::detail
