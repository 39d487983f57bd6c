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

class TRoutineFunc;
// A script routine's body lowered whole (TLowerer::LowerRoutine), or null where it
// cannot be.
TLowered* LowerRoutineBody(TTessera* scr, TRoutineFunc& r);
// Whether what a routine's lowered body assumed still holds (looked at again when the
// thread's change count has moved since it last held).
bool LoweredHolds(TLowered& l, const TTessera* scr);
// Runs a routine's lowered body once; its locals are set up by the call.
void RunLoweredBody(const TLowered& l);

}  // namespace tss::detail
