// tssLoweredElements.cpp - the lowering of array element reads.
#include "runtime/tssLowerer.h"

namespace tss::detail {

LExpr TLowerer::Element(TArrayExpr* el) {
  const TVarInfo& v = ArrayInfo(el);
  const Variant* arr = &el->DataItem->Value.Get();
  auto make = [&](auto kind) {
    constexpr K Kd = decltype(kind)::value;
    return WithIndex(el, [&](auto ix) -> const LNode* { return Make<LElem<Kd, decltype(ix)>>(arr, el, std::move(ix)); });
  };
  switch (v.kind) {
    case K::Int: return AnyOf(K::Int, make(std::integral_constant<K, K::Int>{}));
    case K::Flt: return AnyOf(K::Flt, make(std::integral_constant<K, K::Flt>{}));
    case K::Bool: return AnyOf(K::Bool, make(std::integral_constant<K, K::Bool>{}));
    default: return AnyOf(K::Str, make(std::integral_constant<K, K::Str>{}));
  }
}

}  // namespace tss::detail
