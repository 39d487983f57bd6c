// tssCallState.h - what the engine keeps for one call node between its evaluations: the
// pattern chosen for the argument types seen last, with its effective types, and a
// loop's or a block's lowered form. Made when the call
// first runs, freed with the node or when its arguments change; the installed node
// class carries only a pointer to it. Internal: not installed.
#pragma once
#include <cstdint>
#include <new>

#include "runtime/tssExpr.h"

namespace tss::detail {

struct TLowered;
void FreeLowered(TLowered* program) noexcept;

// The thread's change count (RunChanges), read inline on the call paths.
extern constinit thread_local uint64_t tRunChanges;
TSS_HOT_INLINE uint64_t RunChangesNow() noexcept { return tRunChanges; }

// A loop's or a block's evaluation in its lowered form (runtime/tssLowered.h), for a
// node whose Lowers is set. It runs only when nothing wants to see the call (no debug
// handler, stop request, termination or pump) and returns false, having evaluated
// nothing, when the node cannot run lowered now: the checked call then runs it.
bool RunLowered(TFuncExpr& node, Variant& out);

struct TCallState {
  // The pattern chosen for the argument types seen last; -1 while there is none.
  int CachePat = -1;
  uint32_t Argc = 0;
  // Index of the last argument whose evaluation can run code (a call or an array
  // element); variable arguments after it may be read in place, without a copy.
  int LastComputed = -1;
  // A loop or a block whose pattern is chosen and that may still be lowered: unwatched
  // runs take RunLowered.
  bool Lowers = false;
  // Loops and blocks only: how often the lowered form was built for this node, and the
  // last one built while its assumptions still held at the last entry.
  uint8_t LowerTries = 0;
  TLowered* Lowered = nullptr;

  // The argument types the pattern was chosen for, then its effective types, Argc each,
  // in the same allocation.
  int32_t* Cache() { return reinterpret_cast<int32_t*>(this + 1); }
  const int32_t* Cache() const { return reinterpret_cast<const int32_t*>(this + 1); }
  int32_t* Effective() { return Cache() + Argc; }

  // The state of a node with argc arguments, types and effective types zero.
  static TCallState* Make(const TFuncExpr& node) {
    const size_t argc = node.Args.size();
    void* mem = ::operator new(sizeof(TCallState) + 2 * argc * sizeof(int32_t));
    auto* s = new (mem) TCallState;
    s->Argc = uint32_t(argc);
    for (size_t i = 0; i < 2 * argc; ++i) s->Cache()[i] = 0;
    for (size_t i = 0; i < argc; ++i) {
      const TExprKind k = node.Args[i]->Kind;
      if (k != TExprKind::Const && k != TExprKind::Var) s->LastComputed = int(i);
    }
    return s;
  }
};
static_assert(sizeof(TCallState) % alignof(int32_t) == 0);

// Whether unwatched runs of a node take its lowered form.
TSS_HOT_INLINE bool LowersOf(const TFuncExpr* c) {
  const TCallState* s = c->State;
  return s && s->Lowers;
}

}  // namespace tss::detail
