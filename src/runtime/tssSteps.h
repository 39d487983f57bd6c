// tssSteps.h - the steps of the engine's statements and element accesses, written once
// for both paths that run them: the checked built-ins (builtins/) and the lowered form
// (tssLowered) differ only in how they reach their operands' values, not in what a step
// does or in which order. Also the joining of
// strings under the length limit. Internal: not installed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/tssEngine.h"
#include "platform/tssApplication.h"
#include "runtime/tssCallState.h"
#include "runtime/tssExpr.h"
#include "runtime/tssOperatorList.h"
#include "runtime/tssOps.h"

namespace tss {

// The operations the lowered form knows by their built-in: the
// operators, one per row of the operator list, then the statements. No code depends on
// the values' order; what an operator is comes from its row (OperatorKind, TOpTraits).
enum class TBuiltinOp : uint8_t {
  None,
#define TSS_OPERATOR_ID(id, name, token, level, kind, kernel) id,
  TSS_OPERATORS(TSS_OPERATOR_ID)
#undef TSS_OPERATOR_ID
  Set, Statement, If, IfElse, Block, While, For,
  // Known to the lowered form only.
  Repeat, Inc, Dec
};

// An operator's row as code templated on the operation needs it: its kind and its kernel.
template <TBuiltinOp Op>
struct TOpTraits;
#define TSS_OPERATOR_TRAITS(id, name, token, level, kind, kernel) \
  template <>                                                     \
  struct TOpTraits<TBuiltinOp::id> {                                 \
    static constexpr TOpKind kKind = TOpKind::kind;               \
    using Kernel = kernel;                                        \
  };
TSS_OPERATORS(TSS_OPERATOR_TRAITS)
#undef TSS_OPERATOR_TRAITS

// The kind of an operation's row; None for the statements.
constexpr TOpKind OperatorKind(TBuiltinOp op) {
  switch (op) {
#define TSS_OPERATOR_KIND(id, name, token, level, kind, kernel) \
  case TBuiltinOp::id: return TOpKind::kind;
    TSS_OPERATORS(TSS_OPERATOR_KIND)
#undef TSS_OPERATOR_KIND
    default: return TOpKind::None;
  }
}

// The binary operators on numbers (+ also joins strings): + - * / div mod.
constexpr bool IsArithmetic(TBuiltinOp op) { return OperatorKind(op) == TOpKind::Arithmetic; }
// The comparisons: > < = <> >= <=.
constexpr bool IsComparison(TBuiltinOp op) { return OperatorKind(op) == TOpKind::Comparison; }
// How many operands a call of the operator has when the compiler makes it.
constexpr size_t OperandCount(TOpKind kind) { return kind == TOpKind::Unary ? 1 : 2; }

// f(std::integral_constant<TBuiltinOp, op>) when op is an operator, none() otherwise: the
// run-time operation made a compile-time one, so that f can take the row's kernel. f
// gives the same type for every row (a discarded if-constexpr branch picks per kind).
template <class F, class G>
decltype(auto) VisitOperator(TBuiltinOp op, F&& f, G&& none) {
  switch (op) {
#define TSS_OPERATOR_CASE(id, name, token, level, kind, kernel) \
  case TBuiltinOp::id: return f(std::integral_constant<TBuiltinOp, TBuiltinOp::id>{});
    TSS_OPERATORS(TSS_OPERATOR_CASE)
#undef TSS_OPERATOR_CASE
    default: return none();
  }
}

// The argument type of a node as the call sees it: its result type plus ARRAY, VAR and
// FUNC for element, variable and call nodes.
inline int32_t ArgTypeOf(TExpr* e) {
  switch (e->Kind) {
    case TExprKind::Const: return V2AT(static_cast<TConstExpr*>(e)->Value);
    case TExprKind::Var: return static_cast<TVarExpr*>(e)->DataItem->DataType | atVAR;
    case TExprKind::Array: return static_cast<TVarExpr*>(e)->DataItem->DataType | atVAR | atARRAY;
    case TExprKind::Func: return static_cast<TFuncExpr*>(e)->ResType | atFUNC;
    default: return e->GetResType();
  }
}

}  // namespace tss

namespace tss::detail {

// The run must end before its next call: the host asked it to stop, or the application
// is terminating. The one test of both, wherever a call or a loop checks them.
TSS_HOT_INLINE bool StopWanted(const TTessera* scr) {
  return scr->StopRequested.load(std::memory_order_relaxed) || gApplication.Terminated();
}

// Nothing wants to see a call happen: no stop request, no termination, no pump.
TSS_HOT_INLINE bool Quiet(const TTessera* scr) {
  return !StopWanted(scr) && (scr->Blocking || !gApplication.HasProcessMessages());
}

// Nor a debug handler: the lowered form may then run (it raises no debug events).
TSS_HOT_INLINE bool Unwatched(const TTessera* scr) { return !scr->OnDebug && Quiet(scr); }

// A call evaluated as its node's EvalInto does it, a loop's or a block's lowered form
// entered straight from the caller when nothing wants to see the call. clean: the
// caller has found nothing that wants to see a call and since then only the engine's
// operators have run, which change none of that; so the checks need not be repeated (a
// stop requested by another thread meanwhile is seen at the next checked call, as if
// it had come a moment later).
TSS_HOT_INLINE void EvalCallNode(TFuncExpr* c, Variant& out, bool clean = false) {
  if (LowersOf(c) && !c->Func->Withdrawn && (clean || Unwatched(c->Script))) [[likely]] {
    try {
      if (RunLowered(*c, out)) return;
    } catch (...) {
      c->Recover();
      return;
    }
  }
  c->EvalInto(out);
}

// An argument's value as the general path computes it: a loop or a block through its
// lowered form, any other node through its own evaluation. A signal raised in it
// stays pending.
TSS_HOT_INLINE void EvalArgument(TExpr* e, Variant& out) {
  if (e->Kind == TExprKind::Func)
    EvalCallNode(static_cast<TFuncExpr*>(e), out);
  else
    out = e->EvalInner();
}

// An integer held in place by a constant or a variable; false for nodes that must run.
TSS_HOT_INLINE bool IntegerInPlace(TExpr* e, int32_t& v) {
  switch (e->Kind) {
    case TExprKind::Const: v = static_cast<TConstExpr*>(e)->Value.AsInteger(); return true;
    case TExprKind::Var: v = static_cast<TVarExpr*>(e)->Ref().AsInteger(); return true;
    default: return false;
  }
}

// The value of one index expression of an element. A signal raised in it would have
// left as an exception, which the element node turns into an error with an empty message.
TSS_HOT_INLINE int32_t ElementIndex(TArrayExpr& node, TExpr* ix) {
  if (int32_t x; IntegerInPlace(ix, x)) return x;
  Variant xv;
  EvalArgument(ix, xv);
  TTessera* scr = node.Script;
  if (scr && scr->PendingSignal != TSignal::None) [[unlikely]] {
    scr->PendingSignal = TSignal::None;
    throw ERuntimeError("", node.Pos);
  }
  return xv.AsInteger();
}

// An index x of dimension d (counted from 1) within 0..h, the dimension's high bound.
TSS_HOT_INLINE void CheckIndex(int32_t x, int d, int32_t h) {
  if (x > h || x < 0) [[unlikely]] RaiseRTE(TMsg::rteBadIndex, {x, d, h});
}

// The flat offset of [x0, x1] in an array whose first dimension has high bound h0: the
// first index varies fastest.
TSS_HOT_INLINE int32_t FlatOffset2(int32_t x0, int32_t h0, int32_t x1) {
  int32_t factor, step, x;
  if (__builtin_add_overflow(h0, 1, &factor) || __builtin_mul_overflow(factor, x1, &step) ||
      __builtin_add_overflow(x0, step, &x)) [[unlikely]]
    RaiseIntOverflow();
  return x;
}

// Stores v into element k of arr (unique first): a value of the element's own kind as
// it is, others converted.
TSS_HOT_INLINE void StoreInto(Variant& arr, int32_t elemType, size_t k, const Variant& v) {
  switch (elemType & atValueMask) {
    case atBOOLEAN:
      if (v.IsBoolean()) { arr.MutableArrayRep()->bools[k] = v.RawBool() ? 1 : 0; return; }
      break;
    case atINTEGER:
      if (v.IsInteger()) { arr.MutableArrayRep()->ints[k] = v.RawInt(); return; }
      break;
    case atFLOAT:
      if (v.IsDouble()) { arr.MutableArrayRep()->dbls[k] = v.RawDouble(); return; }
      break;
    default: break;
  }
  arr.SetElement(k, v);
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

// What a loop does after one statement of its round: go on with the round, end the
// round (continue consumed) or end the loop (break consumed, or a signal that leaves the
// loop stays pending).
enum class TRoundStep : uint8_t { Next, EndRound, EndLoop };
TSS_HOT_INLINE TRoundStep AfterStatement(TTessera* scr) {
  const TSignal sig = scr->PendingSignal;
  if (sig == TSignal::None) [[likely]] return TRoundStep::Next;
  if (sig == TSignal::Continue) {
    scr->PendingSignal = TSignal::None;
    return TRoundStep::EndRound;
  }
  if (sig == TSignal::Break) scr->PendingSignal = TSignal::None;
  return TRoundStep::EndLoop;
}

// Runs statements first..end of one loop round. False when the loop must end.
TSS_HOT_INLINE bool RunRound(TTessera* scr, TArgs args, size_t first) {
  for (size_t i = first; i < args.size(); ++i) {
    Exec(args[i]);
    const TRoundStep step = AfterStatement(scr);
    if (step != TRoundStep::Next) [[unlikely]] return step == TRoundStep::EndRound;
  }
  return true;
}

// The statements' steps, written once for the checked call of their function and for
// the lowered form, which differ only in how they reach their arguments' values.

// A loop without statements and without a condition call makes no function call, so
// the stop check of the calls never runs; it checks for itself.
inline void CheckStop(TTessera* scr) {
  if (StopWanted(scr)) [[unlikely]] throw EStop();
}

// BEGIN and SCRIPT: the statements in order until a signal is pending.
TSS_HOT_INLINE void RunBlock(TTessera* scr, TArgs args) {
  for (TExpr* a : args) {
    Exec(a);
    if (scr->PendingSignal != TSignal::None) [[unlikely]] return;
  }
}

// IF and ELSE once the condition is known: the statement of its branch, when there is one.
TSS_HOT_INLINE void RunBranch(bool c, TExpr* then, TExpr* otherwise) {
  if (TExpr* s = c ? then : otherwise) Exec(s);
}

// The loops' steps, for the checked calls and for the lowered form alike: cond(c)
// evaluates the condition into c and is false when a signal raised in it is pending;
// attend() runs before every round (the checked silent loops test for a stop request
// there, the lowered form for everything its calls would have seen); round() runs the
// statements of one round and is false when the loop must end.
template <typename Cond, typename Attend, typename Round>
TSS_HOT_INLINE void WhileSteps(Cond&& cond, Attend&& attend, Round&& round) {
  for (bool c; cond(c) && c;) {
    attend();
    if (!round()) return;
  }
}

template <typename Cond, typename Attend, typename Round>
TSS_HOT_INLINE void RepeatSteps(Cond&& cond, Attend&& attend, Round&& round) {
  for (bool c = false; !c;) {
    attend();
    if (!round() || !cond(c)) return;
  }
}

// FOR once its bounds are converted. set(v, cur) stores v in the loop variable and reads
// it back into cur; get(cur) reads the variable. Both are false when the variable holds
// no integer (a host gave it a float): the loop then goes on by the value arithmetic,
// value() reading the variable and store(v) assigning it (ForByValue). The variable is
// set to start, then the loop runs while it stays within the bounds, its current value
// read again before every round and after it; after each round it advances by the step
// (an integer loop whose next step would pass the integer range ends after its last
// round, the variable keeping the end value). A round that moved the variable outside
// the bounds ends the loop after its step, even where the step carries it back in (1 TO
// 10 with the body setting it to 0 would otherwise run for ever).
template <typename Value, typename Store, typename Attend, typename Round>
void ForByValue(int32_t lo, int32_t hi, int32_t step, bool roundDone, Value&& value, Store&& store, Attend&& attend,
                Round&& round);

template <typename Get, typename Set, typename Value, typename Store, typename Attend, typename Round>
TSS_HOT_INLINE void ForSteps(int32_t start, int32_t end, int32_t step, Get&& get, Set&& set, Value&& value,
                             Store&& store, Attend&& attend, Round&& round) {
  // Upward: start <= variable <= end; otherwise end <= variable <= start.
  const int32_t lo = step > 0 ? start : end, hi = step > 0 ? end : start;
  int32_t cur;
  if (!set(start, cur)) [[unlikely]]
    return ForByValue(lo, hi, step, false, value, store, attend, round);
  for (;;) {
    if (cur < lo || cur > hi) return;
    attend();
    if (!round()) return;
    if (!get(cur)) [[unlikely]]
      return ForByValue(lo, hi, step, true, value, store, attend, round);
    const bool movedOut = cur < lo || cur > hi;
    int32_t next;
    if (__builtin_add_overflow(cur, step, &next)) return;
    const bool integer = set(next, cur);
    if (movedOut) return;
    if (!integer) [[unlikely]]
      return ForByValue(lo, hi, step, false, value, store, attend, round);
  }
}

// The rest of a FOR whose variable holds another kind than an integer, from the test
// before a round, or (roundDone) from the step after one: the same steps, the variable
// compared with the bounds and advanced as values.
template <typename Value, typename Store, typename Attend, typename Round>
[[gnu::noinline]] void ForByValue(int32_t lo, int32_t hi, int32_t step, bool roundDone, Value&& value, Store&& store,
                                  Attend&& attend, Round&& round) {
  const Variant low(lo), high(hi), by(step);
  auto within = [&](const Variant& v) { return VarCompare(v, low) >= 0 && VarCompare(v, high) <= 0; };
  for (;;) {
    if (!roundDone) {
      if (!within(value())) return;
      attend();
      if (!round()) return;
    }
    roundDone = false;
    const Variant cur = value();
    const bool movedOut = !within(cur);
    store(VarAdd(cur, by));
    if (movedOut) return;
  }
}

// WHILE over its nodes: silent, no statement or condition call will check for a stop
// request.
template <typename Cond>
TSS_HOT_INLINE void RunWhile(TTessera* scr, TArgs args, bool silent, Cond&& cond) {
  WhileSteps(
      cond, [&] { if (silent) CheckStop(scr); }, [&] { return RunRound(scr, args, 1); });
}

// The FOR variable's value read as FOR steps it: false when it holds no integer.
TSS_HOT_INLINE bool ForInteger(const Variant& v, int32_t& cur) {
  if (v.IsInteger()) [[likely]] {
    cur = v.RawInt();
    return true;
  }
  if ((V2AT(v) & atINTEGER) == 0) return false;
  cur = v.AsInteger();
  return true;
}

// FOR over its nodes: its variable var (index 0) and statements (index 4 on).
inline void RunFor(TTessera* scr, TVarExpr* var, int32_t start, int32_t end, int32_t step, TArgs args) {
  const bool element = var->Kind == TExprKind::Array;
  TDataItem* item = var->DataItem;
  const bool plainVariable = !element && item->PlainVariable;
  const bool silent = args.size() == 4;
  auto value = [&]() -> Variant { return element ? var->Eval() : var->Ref(); };
  auto current = [&](int32_t& cur) {
    if (element) return ForInteger(var->Eval(), cur);
    return ForInteger(var->Ref(), cur);
  };
  auto store = [&](const Variant& v) { var->SetValue(v); };
  bool first = true;
  ForSteps(
      start, end, step, current,
      [&](int32_t v, int32_t& cur) {
        // The first store types the variable; after it, an integer variable nobody
        // watches takes the step in place, the store the assignment would make.
        if (!first && plainVariable && !scr->OnVarChange && item->DataType == (atINTEGER | atVAR) &&
            item->Value.IsInteger()) {
          item->Value = v;
          cur = v;
          return true;
        }
        first = false;
        var->SetValue(Variant(v));
        return current(cur);
      },
      value, store, [&] { if (silent) CheckStop(scr); }, [&] { return RunRound(scr, args, 4); });
}

// Strings: no value the script makes may exceed the engine's length limit, and no
// string's storage is made larger than the limit either, so that a string that reaches
// the limit fails with "String too long" on every path, never for want of memory that
// only one path asked for.
[[noreturn, gnu::cold]] inline void RaiseTooLong(size_t limit) { RaiseRTE(TMsg::rteStringTooLong, {(long long)limit}); }
TSS_HOT_INLINE void CheckLength(size_t n, size_t limit) {
  if (n > limit) [[unlikely]] RaiseTooLong(limit);
}
// a + b as the joining of two strings makes it.
inline Variant Join(std::string_view a, std::string_view b, size_t limit) {
  CheckLength(a.size() + b.size(), limit);
  return Variant::Concat(a, b);
}
// The storage for a string of n bytes (n within the limit) that is about to grow: half as
// much again, at least 64 bytes, at most the limit.
TSS_HOT_INLINE size_t GrowthRoom(size_t n, size_t limit) {
  const size_t room = n < 64 ? 64 : n + n / 2;
  return room < limit ? room : (n < limit ? limit : n);
}

}  // namespace tss::detail
