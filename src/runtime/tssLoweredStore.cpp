// tssLoweredStore.cpp - the lowering of assignments to array elements; the stores of each
// element kind are made in a file of their own (tssLoweredStoreKinds.h).
#include "runtime/tssLowerer.h"

namespace tss::detail {

// x into the element: the value first, then the indices, as the checked assignment takes
// them; the element's kind must be the value's.
const LStmt* TLowerer::StoreElement(TArrayExpr* el, const LExpr& x) {
  const TVarInfo& v = ArrayInfo(el);
  if (v.kind != x.kind || !el->DataItem->PlainVariable) No();
  Variant* arr = &el->DataItem->Value.InPlace();
  auto make = [&](auto kind) { return StoreElementOf<decltype(kind)::value>(el, x, arr); };
  switch (x.kind) {
    case K::Int: return make(std::integral_constant<K, K::Int>{});
    case K::Flt: return make(std::integral_constant<K, K::Flt>{});
    case K::Bool: return make(std::integral_constant<K, K::Bool>{});
    default: return make(std::integral_constant<K, K::Str>{});
  }
}

}  // namespace tss::detail
