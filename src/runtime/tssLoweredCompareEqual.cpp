// tssLoweredCompareEqual.cpp - the lowered comparisons = and <>.
#include "runtime/tssLoweredCompare.h"

namespace tss::detail {

template const LNode* TLowerer::Compare<ops::TCmpOp::Eq>(const LExpr& a, const LExpr& b);
template const LNode* TLowerer::Compare<ops::TCmpOp::Ne>(const LExpr& a, const LExpr& b);

}  // namespace tss::detail
