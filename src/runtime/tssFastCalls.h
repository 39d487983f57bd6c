// tssFastCalls.h - the choice of a call node's specialised evaluation.
#pragma once
#include "engine/tssComp.h"
#include "platform/tssApplication.h"
#include "runtime/tssExpr.h"

namespace tss::detail {

// Nothing wants to see a call happen: no stop request, no termination, no pump.
TSS_HOT_INLINE bool Quiet(const TTessera* scr) {
  return !scr->StopRequested.load(std::memory_order_relaxed) && !gApplication.Terminated() &&
         (scr->Blocking || !gApplication.HasProcessMessages());
}

// A call evaluated as its node's EvalInto does it, its specialised path entered
// straight from the caller when nothing wants to see the call. clean: the caller has
// found nothing that wants to see a call (no debug event, stop request, termination or
// pump) and since then only the engine's operators have run, which change none of that;
// so the checks need not be repeated (a stop requested by another thread meanwhile is
// seen at the next checked call, as if it had come a moment later).
TSS_HOT_INLINE void EvalCallNode(TFuncExpr* c, Variant& out, bool clean = false) {
  TTessera* scr = c->Script;
  if (c->Fast && !c->Func->Withdrawn && (clean || (!scr->OnDebug && Quiet(scr)))) [[likely]] {
    try {
      if (c->Fast(*c, out)) return;
    } catch (...) {
      c->Recover();
      return;
    }
  }
  c->EvalInto(out);
}

// Runs a statement for its effects; break, continue and exit stay pending.
TSS_HOT_INLINE void Exec(TExpr* e) {
  if (e->Kind == TExprKind::Func) {
    Variant ignored;
    EvalCallNode(static_cast<TFuncExpr*>(e), ignored);
  } else {
    e->EvalInner();
  }
}

// The evaluation for the node's argument forms and cached pattern, or null for the
// general path. Called whenever the node's pattern cache is filled.
TFuncExpr::TFastFn SelectFast(TFuncExpr& node);

}  // namespace tss::detail
