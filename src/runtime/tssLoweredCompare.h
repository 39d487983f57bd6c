// tssLoweredCompare.h - the lowering of a comparison, TLowerer::Compare, called by
// TLowerer::Call (tssLoweredCalls.cpp) and instantiated a pair of comparisons per file
// (tssLoweredCompareEqual.cpp, ...Greater, ...Less): each makes a closure for every
// pair of operand forms. Internal: not installed.
#pragma once
#include "runtime/tssLowerer.h"

namespace tss::detail {

// The comparison rows of the operator list; tssLoweredCompare*.cpp instantiate Compare
// for six of them, so a seventh must be added to one of those files.
constexpr int kComparisonRows = 0
#define TSS_COUNT_COMPARISON(id, name, token, level, kind, kernel) +(TOpKind::kind == TOpKind::Comparison ? 1 : 0)
    TSS_OPERATORS(TSS_COUNT_COMPARISON)
#undef TSS_COUNT_COMPARISON
    ;
static_assert(kComparisonRows == 6, "instantiate TLowerer::Compare for the new comparison in a tssLoweredCompare*.cpp file");

template <ops::TCmpOp Op>
const LNode* TLowerer::Compare(const LExpr& a, const LExpr& b) {
  if (a.kind == K::Int && b.kind == K::Int)
    return WithForm<K::Int>(a, [&](auto fa) {
      return WithForm<K::Int>(b, [&](auto fb) -> const LNode* { return Make<LCmp<Op, decltype(fa), decltype(fb)>>(fa, fb); });
    });
  if ((a.kind == K::Int || a.kind == K::Flt) && (b.kind == K::Int || b.kind == K::Flt))
    return WithFloatForm(a, [&](auto fa) {
      return WithFloatForm(b, [&](auto fb) -> const LNode* { return Make<LCmp<Op, decltype(fa), decltype(fb)>>(fa, fb); });
    });
  if (a.kind == K::Str && b.kind == K::Str) return Make<LCmpValues<Op, K::Str>>(Node<K::Str>(a), Node<K::Str>(b));
  if (a.kind == K::Bool && b.kind == K::Bool) return Make<LCmpValues<Op, K::Bool>>(Node<K::Bool>(a), Node<K::Bool>(b));
  No();
}

}  // namespace tss::detail
