// tssFastCallsForms.h - the specialised call evaluations themselves, one per operation
// and argument forms, and the choice among them by forms: shared by tssFastCalls*.cpp,
// which instantiate them split by operation (operators, assignments, conditionals), so
// that no one file compiles every shape. Internal: not installed.
#pragma once
#include <type_traits>

#include "engine/tssEngine.h"
#include "platform/tssException.h"
#include "runtime/tssFastCalls.h"
#include "runtime/tssInlineStorage.h"
#include "runtime/tssOps.h"

namespace tss::detail::fast {


enum class TForm : uint8_t { Const, Var, Call, Elem, Other };

TSS_HOT_INLINE TForm FormOf(const TExpr* e) {
  switch (e->Kind) {
    case TExprKind::Const: return TForm::Const;
    case TExprKind::Var: return TForm::Var;
    case TExprKind::Func: return TForm::Call;
    case TExprKind::Array: return TForm::Elem;
    default: return TForm::Other;
  }
}

// Constants and calls have fixed argument types; variables and elements can change.
template <TForm F>
TSS_HOT_INLINE bool Fresh(TExpr* e, int32_t cached) {
  if constexpr (F == TForm::Var)
    return (static_cast<TVarExpr*>(e)->DataItem->DataType | atVAR) == cached;
  else if constexpr (F == TForm::Elem)
    return (static_cast<TVarExpr*>(e)->DataItem->DataType | atVAR | atARRAY) == cached;
  else if constexpr (F == TForm::Other)
    return ArgTypeOf(e) == cached;
  else
    return true;
}

// How a call argument is evaluated: through its node's specialised path, whatever it is.
struct TAnyCall {
  TSS_HOT_INLINE static void Eval(TFuncExpr* c, Variant& out, bool clean) { EvalCallNode(c, out, clean); }
};

template <TFastOp Op, TForm A, TForm B>
TSS_HOT_INLINE bool Binary(TFuncExpr& n, Variant& out);

// A call argument known, from the tree, to be an operator on constants and variables:
// its specialised path, once chosen, is entered inline. Errors are positioned at the
// argument's node as its EvalInto would position them.
template <TFastOp Op, TForm A, TForm B>
struct TKnownBinary {
  TSS_HOT_INLINE static void Eval(TFuncExpr* c, Variant& out, bool clean) {
    // EvalCallNode with the path known, so that it is inlined here.
    if (FastOf(c) == &Binary<Op, A, B> && !c->Func->Withdrawn && (clean || Unwatched(c->Script))) [[likely]] {
      try {
        if (Binary<Op, A, B>(*c, out)) return;
      } catch (...) {
        c->Recover();
        return;
      }
    }
    c->EvalInto(out);
  }
};

// One out-of-line copy of the element read for every operand shape: inlined, it would
// make each shape with an element several times larger for a call's few instructions.
[[gnu::noinline]] inline void ReadElementOut(TArrayExpr* el, Variant& out) { ReadElement(el, out); }

// Storage for an argument's value where the form needs it; none for the others.
struct TNoTemp {};
template <bool Need>
using TTemp = std::conditional_t<Need, Variant, TNoTemp>;

template <TForm F>
constexpr bool Computed = F == TForm::Call || F == TForm::Elem || F == TForm::Other;

// The storage an argument of form F needs; InPlace: a variable may be read in place.
template <TForm F, bool InPlace>
using TTempFor = TTemp<Computed<F> || (F == TForm::Var && !InPlace)>;

// The value of an argument: constants in place, variables in place unless an argument
// evaluated later may change them, everything else evaluated into tmp.
template <TForm F, bool InPlace, typename K = TAnyCall, typename T>
TSS_HOT_INLINE const Variant* Operand(TExpr* e, T& tmp, bool clean) {
  if constexpr (F == TForm::Const) {
    return &static_cast<TConstExpr*>(e)->Value;
  } else if constexpr (F == TForm::Var) {
    // Defined: its type equals the cached one, which has no VOID (see SelectFast).
    if constexpr (InPlace) {
      return &static_cast<TVarExpr*>(e)->DataItem->Value;
    } else {
      tmp = static_cast<TVarExpr*>(e)->DataItem->Value;
      return &tmp;
    }
  } else if constexpr (F == TForm::Call) {
    K::Eval(static_cast<TFuncExpr*>(e), tmp, clean);
    return &tmp;
  } else if constexpr (F == TForm::Elem) {
    ReadElementOut(static_cast<TArrayExpr*>(e), tmp);
    return &tmp;
  } else {
    tmp = e->EvalInner();
    return &tmp;
  }
}

TSS_HOT_INLINE bool Pending(const TTessera* scr) { return scr->PendingSignal != TSignal::None; }

// Two integers, through the operator's kernel: a kernel of floats only takes them as
// floats.
template <TFastOp Op>
TSS_HOT_INLINE bool IntegerOp(int32_t x, int32_t y, Variant& out) {
  if constexpr (IsComparison(Op)) {
    out = ops::Holds<TOpTraits<Op>::Kernel::kOp>(ops::Order(x, y));
  } else if constexpr (IsArithmetic(Op)) {
    using Kn = typename TOpTraits<Op>::Kernel;
    if constexpr (ops::ComputesInt<Kn>) out = Kn::Int(x, y);
    else out = Kn::Flt(double(x), double(y));
  } else {
    return false;
  }
  return true;
}

// Numbers of which one at least is a float: float arithmetic. div and mod take no
// floats; their calls go to the function, which reports what the general path reports.
template <TFastOp Op>
TSS_HOT_INLINE bool FloatOp(double x, double y, Variant& out) {
  if constexpr (IsComparison(Op)) {
    out = ops::Holds<TOpTraits<Op>::Kernel::kOp>(ops::Order(x, y));
  } else if constexpr (IsArithmetic(Op) && ops::ComputesFlt<typename TOpTraits<Op>::Kernel>) {
    out = TOpTraits<Op>::Kernel::Flt(x, y);
  } else {
    return false;
  }
  return true;
}

TSS_HOT_INLINE bool IsNumber(const Variant& v) { return v.IsInteger() || v.IsDouble(); }

template <TFastOp Op, TForm A, TForm B>
TSS_HOT_INLINE bool Binary(TFuncExpr& n, Variant& out) {
  TExpr* a = n.Args[0];
  TExpr* b = n.Args[1];
  if (!Fresh<A>(a, n.State->Cache()[0]) || !Fresh<B>(b, n.State->Cache()[1])) return false;
  TTessera* scr = n.Script;
  TTempFor<A, !Computed<B>> ta;
  TTempFor<B, true> tb;
  const Variant* pa = Operand<A, !Computed<B>>(a, ta, n.State->CleanArgs & 1);
  if constexpr (Computed<A>)
    if (Pending(scr)) [[unlikely]] return true;
  const Variant* pb = Operand<B, true>(b, tb, n.State->CleanArgs & 2);
  if constexpr (Computed<B>)
    if (Pending(scr)) [[unlikely]] return true;
  if (pa->IsInteger() && pb->IsInteger()) [[likely]] {
    if (IntegerOp<Op>(pa->RawInt(), pb->RawInt(), out)) return true;
  } else if (IsNumber(*pa) && IsNumber(*pb)) {
    if (FloatOp<Op>(pa->AsFloat(), pb->AsFloat(), out)) return true;
  }
  const Variant* vals[2] = {pa, pb};
  out = n.Func->Finish(TArgs(n.Args.data(), 2), vals, n.State->CachePat);
  return true;
}

// The assignment to a plain variable or (ToElement) an element. The target's kind is
// fixed by the tree, so each shape carries only its own store.
template <TForm B, typename K = TAnyCall, bool ToElement = false>
bool Assign(TFuncExpr& n, Variant& out) {
  TExpr* a = n.Args[0];
  TExpr* b = n.Args[1];
  auto* target = static_cast<TVarExpr*>(a);
  if ((target->DataItem->DataType | atVAR | (ToElement ? atARRAY : 0)) != n.State->Cache()[0] || !Fresh<B>(b, n.State->Cache()[1]))
    return false;
  TTessera* scr = n.Script;
  TTempFor<B, true> tb;
  const Variant* pb = Operand<B, true, K>(b, tb, n.State->CleanArgs & 2);
  if constexpr (Computed<B>)
    if (Pending(scr)) [[unlikely]] return true;
  if constexpr (ToElement) {
    StoreElement(static_cast<TArrayExpr*>(a), *pb);
  } else {
    TDataItem* item = target->DataItem;
    // A plain variable that keeps its type and that nobody watches takes the value as
    // the general assignment would store it; a computed value moves in.
    if (item->PlainVariable && !scr->OnVarChange) {
      if (pb->IsInteger() && item->DataType == (atINTEGER | atVAR)) [[likely]] {
        item->Value = pb->RawInt();
      } else if (item->DataType == (V2AT(*pb) | atVAR)) {
        // Another kind of the same type, or another array, is a change a lowered loop
        // around this statement must see.
        if (item->Value.VType() != pb->VType() || pb->IsArray()) [[unlikely]]
          NoteRunChange();
        if constexpr (Computed<B>)
          item->Value = std::move(tb);
        else
          item->Value = *pb;
      } else {
        target->SetValue(*pb);
      }
    } else {
      target->SetValue(*pb);
    }
  }
  out.Clear();
  return true;
}

template <TForm C, typename K, typename T>
TSS_HOT_INLINE const Variant* ConditionValue(TFuncExpr& n, T& tmp) {
  TExpr* c = n.Args[0];
  if (!Fresh<C>(c, n.State->Cache()[0])) return nullptr;
  return Operand<C, true, K>(c, tmp, n.State->CleanArgs & 1);
}

// if c then s (pattern 0); a statement that is no call has pattern 1 and nothing to run.
template <TForm C, typename K = TAnyCall>
bool If(TFuncExpr& n, Variant&) {
  TTempFor<C, true> tc;
  const Variant* c = ConditionValue<C, K>(n, tc);
  if (!c) return false;
  if constexpr (Computed<C>)
    if (Pending(n.Script)) [[unlikely]] return true;
  RunBranch(c->AsBoolean(), n.Args[1], nullptr);
  return true;
}

template <TForm C, typename K = TAnyCall>
bool IfElse(TFuncExpr& n, Variant&) {
  TTempFor<C, true> tc;
  const Variant* c = ConditionValue<C, K>(n, tc);
  if (!c) return false;
  if constexpr (Computed<C>)
    if (Pending(n.Script)) [[unlikely]] return true;
  RunBranch(c->AsBoolean(), n.Args[1], n.Args[2]);
  return true;
}

// Statements of a block (every one a call).
inline bool Block(TFuncExpr& n, Variant&) {
  RunBlock(n.Script, TArgs(n.Args.data(), n.Args.size()));
  return true;
}

// while c do s, with a call as condition (pattern 0) and calls as statements: the
// condition is evaluated before every round; continue and break are consumed here, any
// other signal ends the loop and stays pending.
template <typename K = TAnyCall>
bool WhileLoop(TFuncExpr& n, Variant&) {
  TTessera* scr = n.Script;
  auto* cond = static_cast<TFuncExpr*>(n.Args[0]);
  RunWhile(scr, TArgs(n.Args.data(), n.Args.size()), false, [&](bool& c) {
    Variant v;
    K::Eval(cond, v, false);
    if (Pending(scr)) [[unlikely]] return false;
    c = v.AsBoolean();
    return true;
  });
  return true;
}

// The general path's argument-type check for arguments 0..count-1: constants and calls
// have fixed types, the others must still have the cached ones.
TSS_HOT_INLINE bool CachedTypesHold(const TFuncExpr& n, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    TExpr* a = n.Args[i];
    if (a->Kind != TExprKind::Const && a->Kind != TExprKind::Func && ArgTypeOf(a) != n.State->Cache()[i]) return false;
  }
  return true;
}

inline bool AllCalls(const TFuncExpr& n, size_t first = 0) {
  for (size_t i = first; i < n.Args.size(); ++i)
    if (n.Args[i]->Kind != TExprKind::Func) return false;
  return true;
}

// for v := a to b [step c] do s, with a plain variable and calls as statements: the
// engine's FOR, its arguments read as the general path reads them: start, end and step
// all evaluated, in order, before any is converted.
inline bool ForLoop(TFuncExpr& n, Variant&) {
  if (!CachedTypesHold(n, 4)) return false;
  TTessera* scr = n.Script;
  int32_t x[3];
  bool computed = false;
  for (int i = 0; i < 3; ++i) computed |= !IntegerInPlace(n.Args[size_t(i) + 1], x[i]);
  if (computed) [[unlikely]] {
    Variant v[3];
    for (int i = 0; i < 3; ++i) {
      EvalArgument(n.Args[size_t(i) + 1], v[i]);
      if (Pending(scr)) [[unlikely]] return true;
    }
    for (int i = 0; i < 3; ++i) x[i] = v[i].AsInteger();
  }
  RunFor<true>(scr, static_cast<TVarExpr*>(n.Args[0]), x[0], x[1], x[2], TArgs(n.Args.data(), n.Args.size()));
  return true;
}

// Any other call once its pattern is known: the checks of the general path that can
// fail are the argument types, compared with those the pattern was chosen for, and the
// result type; the rest (stop request, pump) the caller has ruled out. A signal thrown
// by a host's Evaluate reaches the node's handler, which makes it pending.
inline bool Direct(TFuncExpr& n, Variant& out) {
  TTessera* scr = n.Script;
  const size_t argc = n.Args.size();
  if (!CachedTypesHold(n, argc)) return false;
  const int32_t* effective = n.State->Effective();
  TInlineBuf<const Variant*> vals(argc);
  TValueSlots store(argc);
  if (!ArgumentValues(scr, TArgs(n.Args.data(), argc), effective, n.State->LastComputed, vals, store)) return true;
  n.Func->EvaluateFast(n.State->CachePat, TArgs(n.Args.data(), argc), vals.data(), out);
  if (!Pending(scr)) n.Func->CheckResult(out);
  return true;
}

// A call of one value argument (the common built-in and library function shape): the
// general Direct path without its argument buffers.
template <TForm F>
bool Direct1(TFuncExpr& n, Variant& out) {
  TExpr* a = n.Args[0];
  if (!Fresh<F>(a, n.State->Cache()[0])) return false;
  TTessera* scr = n.Script;
  TTempFor<F, true> ta;
  const Variant* pa = Operand<F, true>(a, ta, false);
  if constexpr (Computed<F>)
    if (Pending(scr)) [[unlikely]] return true;
  n.Func->EvaluateFast(n.State->CachePat, TArgs(n.Args.data(), 1), &pa, out);
  if (!Pending(scr)) n.Func->CheckResult(out);
  return true;
}

template <TFastOp Op, TForm A>
TFastFn PickB(TForm b) {
  switch (b) {
    case TForm::Const: return &Binary<Op, A, TForm::Const>;
    case TForm::Var: return &Binary<Op, A, TForm::Var>;
    case TForm::Call: return &Binary<Op, A, TForm::Call>;
    case TForm::Elem: return &Binary<Op, A, TForm::Elem>;
    default: return &Direct;  // a host's own node: rare enough for the general shape
  }
}

template <TFastOp Op>
TFastFn PickBinary(TForm a, TForm b) {
  switch (a) {
    case TForm::Const: return PickB<Op, TForm::Const>(b);
    case TForm::Var: return PickB<Op, TForm::Var>(b);
    case TForm::Call: return PickB<Op, TForm::Call>(b);
    case TForm::Elem: return PickB<Op, TForm::Elem>(b);
    default: return &Direct;
  }
}

template <template <TForm> class Fn>
TFastFn PickUnary(TForm f) {
  switch (f) {
    case TForm::Const: return &Fn<TForm::Const>::Run;
    case TForm::Var: return &Fn<TForm::Var>::Run;
    case TForm::Call: return &Fn<TForm::Call>::Run;
    case TForm::Elem: return &Fn<TForm::Elem>::Run;
    default: return &Fn<TForm::Other>::Run;
  }
}

// Statements whose call argument is an operator on constants and variables.
template <TFastOp Op, TForm A, TForm B> struct TAssignOpFn {
  static bool Run(TFuncExpr& n, Variant& o) { return Assign<TForm::Call, TKnownBinary<Op, A, B>>(n, o); }
};
template <TFastOp Op, TForm A, TForm B> struct TIfOpFn {
  static bool Run(TFuncExpr& n, Variant& o) { return If<TForm::Call, TKnownBinary<Op, A, B>>(n, o); }
};
template <TFastOp Op, TForm A, TForm B> struct TIfElseOpFn {
  static bool Run(TFuncExpr& n, Variant& o) { return IfElse<TForm::Call, TKnownBinary<Op, A, B>>(n, o); }
};
template <TFastOp Op, TForm A, TForm B> struct TWhileOpFn {
  static bool Run(TFuncExpr& n, Variant& o) { return WhileLoop<TKnownBinary<Op, A, B>>(n, o); }
};

// The operand forms a statement's inline operator may have beyond constants and
// variables: calls (assignments) or elements (conditions).
enum TMoreForms { kCalls, kElements };

template <TMoreForms More>
constexpr TForm kMoreForm = More == kCalls ? TForm::Call : TForm::Elem;

// The statement's path for a call argument c of operator Op: one per operand forms.
template <template <TFastOp, TForm, TForm> class Fn, TFastOp Op, TMoreForms More, TForm A>
TFastFn PickKnownB(const TFuncExpr& c) {
  switch (FormOf(c.Args[1])) {
    case TForm::Var: return &Fn<Op, A, TForm::Var>::Run;
    case TForm::Const: return &Fn<Op, A, TForm::Const>::Run;
    default: return &Fn<Op, A, kMoreForm<More>>::Run;
  }
}

template <template <TFastOp, TForm, TForm> class Fn, TFastOp Op, TMoreForms More>
TFastFn PickKnownForms(const TFuncExpr& c) {
  switch (FormOf(c.Args[0])) {
    case TForm::Var: return PickKnownB<Fn, Op, More, TForm::Var>(c);
    case TForm::Const: return PickKnownB<Fn, Op, More, TForm::Const>(c);
    default: return PickKnownB<Fn, Op, More, kMoreForm<More>>(c);
  }
}

inline bool KnownOperands(const TExpr* e, TMoreForms more) {
  if (e->Kind != TExprKind::Func) return false;
  auto* c = static_cast<const TFuncExpr*>(e);
  if (c->Args.size() != 2) return false;
  const TForm extra = more == kCalls ? TForm::Call : TForm::Elem;
  for (const TExpr* a : c->Args) {
    const TForm f = FormOf(a);
    if (f != TForm::Const && f != TForm::Var && f != extra) return false;
  }
  return true;
}

// Null unless e is a comparison (or, for assignments, any operator) on constants,
// variables and the further form.
template <template <TFastOp, TForm, TForm> class Fn, TMoreForms More>
TFastFn PickKnown(const TExpr* e) {
  if (!KnownOperands(e, More)) return nullptr;
  auto& c = *static_cast<const TFuncExpr*>(e);
  return VisitOperator(
      c.Func->FastOp,
      [&](auto op) -> TFastFn {
        constexpr TFastOp Op = decltype(op)::value;
        if constexpr (IsComparison(Op) || (More == kCalls && IsArithmetic(Op)))
          return PickKnownForms<Fn, Op, More>(c);
        else
          return nullptr;
      },
      []() -> TFastFn { return nullptr; });
}

template <TForm F> struct TAssignFn { static bool Run(TFuncExpr& n, Variant& o) { return Assign<F>(n, o); } };
template <TForm F> struct TAssignElementFn {
  static bool Run(TFuncExpr& n, Variant& o) { return Assign<F, TAnyCall, true>(n, o); }
};
template <TForm F> struct TIfFn { static bool Run(TFuncExpr& n, Variant& o) { return If<F>(n, o); } };
template <TForm F> struct TIfElseFn { static bool Run(TFuncExpr& n, Variant& o) { return IfElse<F>(n, o); } };
template <TForm F> struct TDirect1Fn { static bool Run(TFuncExpr& n, Variant& o) { return Direct1<F>(n, o); } };

// The choices made in the other files, by operation.
// tssFastCallsOperators.cpp: a binary operator's call with arguments of forms a and b.
TFastFn PickOperator(TFastOp op, TForm a, TForm b);
// tssFastCallsAssign.cpp: an assignment whose value is an operator on constants,
// variables and calls; null for another value.
TFastFn PickAssignOp(const TExpr* value);
// tssFastCallsConditions.cpp, ...IfElse.cpp, ...While.cpp: IF, IF ELSE and WHILE whose
// condition is a comparison on constants, variables and elements; null for another
// condition.
TFastFn PickIfOp(const TExpr* cond);
TFastFn PickIfElseOp(const TExpr* cond);
TFastFn PickWhileOp(const TExpr* cond);

}  // namespace tss::detail::fast
