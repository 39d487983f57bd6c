// tssFastCalls.h - the call evaluations specialised, per call node, for the forms of its
// arguments and its operation: the tier between the checked call and the lowered loops
// (runtime/tssLowered.h), which fall back on it. Internal: not installed.
#pragma once
#include "runtime/tssSteps.h"

namespace tss::detail {

// The evaluation for the node's argument forms and cached pattern, or null for the
// general path.
TFastFn SelectSpecialised(TFuncExpr& node);

}  // namespace tss::detail
