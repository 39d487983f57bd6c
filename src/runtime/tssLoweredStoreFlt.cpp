// tssLoweredStoreFlt.cpp - the stores into float array elements.
#include "runtime/tssLoweredStoreKinds.h"

namespace tss::detail {

template const LStmt* TLowerer::StoreElementOf<K::Flt>(TArrayExpr* el, const LExpr& x, Variant* arr);

}  // namespace tss::detail
