// tssLowered.h - the lowered form of loops: a FOR, WHILE or REPEAT node that nothing
// watches runs as a tree of typed closures over its variables' storage, built when the
// loop is entered and kept on the node while what it assumed still holds. Internal: not
// installed.
#pragma once
#include "runtime/tssCallState.h"

namespace tss::detail {

// The evaluation a call node takes when nothing watches the run, chosen whenever its
// pattern cache is filled: the lowered form for loops, else the specialised call of
// runtime/tssFastCalls.h; null for the general path.
TFastFn SelectFast(TFuncExpr& node);

// Whether a node of this operation can be lowered at all: FOR, WHILE and REPEAT.
bool LoopOp(TFastOp op);

// A loop node's specialised evaluation. Runs the loop in its lowered form, building it
// first when there is none or its assumptions no longer hold (the types of the
// variables it reads and writes, no withdrawn function, no variable-change hook); where
// it cannot, it takes the specialised or general checked path, having evaluated nothing.
bool RunLowered(TFuncExpr& node, Variant& out);

}  // namespace tss::detail
