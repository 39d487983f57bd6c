// tssLowered.h - the lowered form of statement lists: a BEGIN block (a script's or a
// routine's body among them), FOR, WHILE or REPEAT node that nothing watches runs as a
// tree of typed closures over its variables' storage, built when it is entered and kept
// on the node while what it assumed still holds. Internal: not installed.
#pragma once
#include "runtime/tssCallState.h"

namespace tss::detail {

// Whether unwatched runs of a call node take its lowered form (RunLowered, declared in
// runtime/tssCallState.h), asked whenever its pattern cache is filled: FOR, WHILE,
// REPEAT and BEGIN blocks; every other call runs in the form of one of these around
// it, or checked. RunLowered runs the node in its lowered form, building it first when
// there is none or its assumptions no longer hold (the types of the variables it reads
// and writes, no withdrawn function, no variable-change hook); where it cannot, it
// answers false, having evaluated nothing, and the checked call runs the node.
bool Lowerable(const TFuncExpr& node);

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
