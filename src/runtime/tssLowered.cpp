// tssLowered.cpp - the lowered form of loops. When a loop node is entered and nothing
// watches the run, its subtree is lowered once into closures that know their operand
// kinds (integer, float, boolean, string) and read and write the variables' values in
// place; it runs with no pattern matching, type checks or Variant temporaries on the
// way. What it may assume is checked on entry: every variable it touches has the type
// it had (or, for one the loop defines before reading it, no value yet), no function it
// calls is withdrawn, no variable-change hook is set. Inside, the engine's own
// operations and functions change no type, no hook and no function table; a host call
// the closures do not cover runs on the checked tree, and the thread's change count
// tells afterwards whether anything it did needs the assumptions looked at again. Any
// shape it does not cover otherwise leaves the loop on the checked tree, decided before
// anything is evaluated.
//
// Each operation computes through the definitions the checked calls use (runtime/
// tssOps.h, the statements' steps in runtime/tssSteps.h, the functions' own
// EvaluateFast), and every error is positioned by the node the checked tree would have
// positioned it at, through that node's own handler.
#include "runtime/tssLowered.h"

#include <cstdlib>

#include "runtime/tssLowerer.h"

namespace tss::detail {

// Errors: re-raised through the handler of the node the checked tree raises them in.
[[noreturn, gnu::cold, gnu::noinline]] void FailAt(TFuncExpr* node) {
  node->Recover();
  throw;  // Recover returns only for a signal, which nothing lowered raises here
}
[[noreturn, gnu::cold, gnu::noinline]] void FailAt(TArrayExpr* el) { el->Reposition(); }
[[noreturn, gnu::cold, gnu::noinline]] void BadIndexAt(TArrayExpr* el, int32_t x, int d, int32_t h) {
  try {
    CheckIndex(x, d, h);
  } catch (...) {
    FailAt(el);
  }
  std::abort();  // CheckIndex raised: x is outside 0..h
}
[[noreturn, gnu::cold, gnu::noinline]] void StopAt(TFuncExpr* node) {
  try {
    throw EStop();
  } catch (...) {
    FailAt(node);
  }
}

void LFor::CalledBounds(int32_t (&x)[3]) const {
  Variant b[3];
  for (int i = 0; i < 3; ++i) {
    if (bounds[i].call)
      bounds[i].call->Run(b[i]);
    else
      b[i] = bounds[i].e->Eval();
  }
  try {
    for (int i = 0; i < 3; ++i) x[i] = b[i].AsInteger();
  } catch (...) {
    FailAt(node_);
  }
}

bool KindOfValue(const Variant& v, K& k) {
  switch (v.VType()) {
    case varInteger: k = K::Int; return true;
    case varDouble: k = K::Flt; return true;
    case varBoolean: k = K::Bool; return true;
    case varString: case varOleStr: k = K::Str; return true;
    default: return false;
  }
}

void LChecked::Exec() const {
  // Clean: nothing that wants to see a call has turned up since the loop was entered or
  // the last host call was looked after (below), and the closures change none of it.
  Variant ignored;
  EvalCallNode(node_, ignored, true);
  if (*deopt) return;
  if (!Unwatched(scr)) [[unlikely]] {
    *deopt = true;
    return;
  }
  // Whatever host code changed that the closures rely on went through a setter that
  // counted it; only then are the assumptions looked at again.
  const uint64_t now = RunChangesNow();
  if (now != prog->changes) [[unlikely]] {
    if (prog->Holds(scr, false))
      prog->changes = now;
    else
      *deopt = true;
  }
}

namespace {

// Lowerings a node may try before it stays on the checked path for good: types settle
// after a variable's first value, so a loop that keeps failing will not lower.
constexpr uint8_t kMaxLowerings = 4;

}  // namespace

void FreeLowered(TLowered* program) noexcept { delete program; }

bool LoopOp(TFastOp op) { return op == TFastOp::For || op == TFastOp::While || op == TFastOp::Repeat; }

TFastFn SelectFast(TFuncExpr& n) {
  if (!n.State || n.State->CachePat < 0) return nullptr;
  if (LoopOp(n.Func->FastOp)) return &RunLowered;
  return SelectSpecialised(n);
}

bool RunLowered(TFuncExpr& n, Variant& out) {
  TTessera* scr = n.Script;
  TLowered* l = n.State->Lowered;
  if (!l || !l->Holds(scr, true)) [[unlikely]] {
    FreeLowered(n.State->Lowered);
    n.State->Lowered = l = nullptr;
    if (!scr->OnVarChange && n.State->LowerTries < kMaxLowerings) {
      ++n.State->LowerTries;
      try {
        l = n.State->Lowered = TLowerer(scr).Lower(n).release();
      } catch (const TCannotLower&) {
      }
    }
    if (!l) {
      TFastFn f = SelectSpecialised(n);
      if (n.State->LowerTries >= kMaxLowerings) n.State->Fast = f;
      return f ? f(n, out) : false;
    }
  }
  out.Clear();
  l->deopt = false;
  l->changes = RunChangesNow();
  l->root->Exec();
  return true;
}

}  // namespace tss::detail
