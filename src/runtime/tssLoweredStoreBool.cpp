// tssLoweredStoreBool.cpp - the stores into boolean array elements.
#include "runtime/tssLoweredStoreKinds.h"

namespace tss::detail {

template const LStmt* TLowerer::StoreElementOf<K::Bool>(TArrayExpr* el, const LExpr& x, Variant* arr);

}  // namespace tss::detail
