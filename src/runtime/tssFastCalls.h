// tssFastCalls.h - the choice of a call node's specialised evaluation.
#pragma once
#include "runtime/tssExpr.h"

namespace tss::detail {

// The evaluation for the node's argument forms and cached pattern, or null for the
// general path. Called whenever the node's pattern cache is filled.
TFuncExpr::TFastFn SelectFast(TFuncExpr& node);

}  // namespace tss::detail
