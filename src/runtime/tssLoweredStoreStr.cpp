// tssLoweredStoreStr.cpp - the stores into string array elements.
#include "runtime/tssLoweredStoreKinds.h"

namespace tss::detail {

template const LStmt* TLowerer::StoreElementOf<K::Str>(TArrayExpr* el, const LExpr& x, Variant* arr);

}  // namespace tss::detail
