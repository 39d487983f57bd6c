// tssLoweredStoreKinds.h - the element stores of one element kind (every value form and
// index shape), made by TLowerer::StoreElement (tssLoweredStore.cpp) and instantiated
// one kind per file (tssLoweredStoreInt.cpp, ...Flt, ...Bool, ...Str): the four kinds
// together are the slowest closures to compile. Internal: not installed.
#pragma once
#include "runtime/tssLowerer.h"

namespace tss::detail {

template <K Kd>
const LStmt* TLowerer::StoreElementOf(TArrayExpr* el, const LExpr& x, Variant* arr) {
  return WithForm<Kd>(x, [&](auto f) {
    return WithIndex(el, [&](auto ix) -> const LStmt* {
      return Make<LSetElem<Kd, decltype(f), decltype(ix)>>(arr, el, f, std::move(ix));
    });
  });
}

}  // namespace tss::detail
