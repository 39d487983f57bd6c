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

namespace {

// After host code ran: whatever it changed that the closures rely on went through a
// setter that counted it; only then are the assumptions looked at again. Anything that
// wants to see the calls now (a stop request, a debug handler) makes the rest checked.
TSS_HOT_INLINE void AfterHostCode(const TTessera* scr, TLowered* prog, bool* deopt) {
  if (*deopt) return;
  if (!Unwatched(scr)) [[unlikely]] {
    *deopt = true;
    return;
  }
  const uint64_t now = RunChangesNow();
  if (now != prog->changes) [[unlikely]] {
    if (prog->Holds(scr, false))
      prog->changes = now;
    else
      *deopt = true;
  }
}

}  // namespace

void LChecked::Exec() const {
  // Clean: nothing that wants to see a call has turned up since the loop was entered or
  // the last host call was looked after, and the closures change none of it.
  Variant ignored;
  EvalCallNode(node_, ignored, true);
  AfterHostCode(scr, prog, deopt);
}

void LHostCall::Exec() const {
  Variant ignored;
  RunHostCall(call, scr, ignored);
  AfterHostCode(scr, prog, deopt);
}

void PumpAfterHostCode(const TTessera*, unsigned n) {
  for (unsigned i = 0; i < n; ++i) gApplication.ProcessMessages();
}

void LSetHost::Exec() const {
  const uint64_t before = RunChangesNow();
  Variant x = Boxed(kind, value);
  if (RunChangesNow() == before && !*deopt) [[likely]] {
    item->Value.InPlace() = std::move(x);
    item->DataType = AtOf(kind) | atVAR;
  } else {
    // The assignment as the checked Set makes it: the type check, the hook, the count.
    At(node_, [&] { var->SetValue(x); });
  }
  ServePump(scr, pumps > 0 ? pumps - 1u : 0u);
  AfterHostCode(scr, prog, deopt);
}

namespace {

// Lowerings a node may try before it stays on the checked path for good: types settle
// after a variable's first value, so a loop that keeps failing will not lower.
constexpr uint8_t kMaxLowerings = 4;

}  // namespace

void FreeLowered(TLowered* program) noexcept { delete program; }

bool Lowerable(const TFuncExpr& n) {
  if (!n.State || n.State->CachePat < 0 || n.State->LowerTries >= kMaxLowerings) return false;
  if (n.Depth > kMaxLoweredDepth) return false;
  const TBuiltinOp op = n.Func->BuiltinOp;
  return op == TBuiltinOp::For || op == TBuiltinOp::While || op == TBuiltinOp::Repeat || op == TBuiltinOp::Block;
}

namespace {

// One run of a lowered form; a run under way further out gets its flag and count back.
void RunForm(TLowered& l) {
  struct TAside {
    TLowered& l;
    bool deopt;
    uint64_t changes;
    ~TAside() {
      l.deopt = deopt;
      l.changes = changes;
      --l.active;
    }
  } aside{l, l.deopt, l.changes};
  ++l.active;
  l.deopt = false;
  l.changes = RunChangesNow();
  l.root->Exec();
}

}  // namespace

bool RunLowered(TFuncExpr& n, Variant& out) {
  TTessera* scr = n.Script;
  TLowered* l = n.State->Lowered;
  if (l && l->active) [[unlikely]] {
    // Entered again from inside a run of it (a routine calling itself): that run's form
    // may not be rebuilt under it.
    if (!l->Holds(scr, true)) return false;
    out.Clear();
    RunForm(*l);
    return true;
  }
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
      if (n.State->LowerTries >= kMaxLowerings) n.State->Lowers = false;
      return false;
    }
  }
  out.Clear();
  RunForm(*l);
  return true;
}

}  // namespace tss::detail
