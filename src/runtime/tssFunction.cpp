// tssFunction.cpp - the checked call: stop check, pattern choice, argument hand-over,
// Evaluate, result check and message pumping. This is the interpreter's inner loop, so
// it allocates nothing for calls of up to TSS_INLINE_ARGS arguments.
#include "runtime/tssFunction.h"

#include <cstring>
#include <new>

#include "engine/tssEngine.h"
#include "platform/tssApplication.h"
#include "platform/tssSysUtils.h"
#include "runtime/tssExpr.h"
#include "runtime/tssLowered.h"
#include "runtime/tssSteps.h"
#include "runtime/tssInlineStorage.h"

namespace tss {
namespace {

using detail::TInlineBuf;
using detail::TValueSlots;
using detail::kInline;

// The constant nodes that carry computed argument values for a host's Evaluate.
using TConstSlots = detail::TSlots<TConstExpr>;

inline int32_t ArgType(TExpr* e) { return ArgTypeOf(e); }

}  // namespace

TFunction::TFunction(std::string_view name, int32_t resultType)
    : Name(AnsiUpperCase(name)), ResultType(resultType) {}

TFunction::TFunction(std::string_view name, int32_t resultType, std::initializer_list<int32_t> types)
    : TFunction(name, resultType) {
  AddArgs(types);
}

TFunction::~TFunction() {
  // The function owns its patterns, so a TTypes given to AddTypes must come from new and belong to
  // one function only.
  for (TTypes* t : Patterns) delete t;
}

void TFunction::AddArgs(std::initializer_list<int32_t> types) {
  AddTypes(new TTypes(types.begin(), int(types.size())));
}

void TFunction::AddArgs(const int32_t* types, int n) { AddTypes(new TTypes(types, n)); }

void TFunction::AddTypes(TTypes* t) { Patterns.push_back(t); }

// Patterns are tried in the order they were added and the first that fits wins, so a broad pattern
// hides a narrower one added after it. With a single pattern, index 0 is returned whatever the
// types are, which relies on TestPositive to raise on a mismatch.
int TFunction::Match(const int32_t* types, int argc, int32_t* effective) {
  if (Patterns.size() == 1) {
    Patterns[0]->TestPositive(Name, types, argc, effective);
    return 0;
  }
  for (size_t p = 0; p < Patterns.size(); ++p)
    if (Patterns[p]->Test(types, argc, effective)) return int(p);
  std::string pats;
  for (size_t p = 0; p < Patterns.size(); ++p) {
    if (p) pats += "\n\r";
    pats += Patterns[p]->AsString();
  }
  RaiseRTE(TMsg::rteInvalidArguments, {TTypes(types, argc).AsString(), pats, Name});
}

void TFunction::EvaluateFast(int pat, TArgs args, const Variant* const* vals, Variant& Result) {
  const size_t argc = args.size();
  TInlineBuf<TExpr*> list(argc);
  TConstSlots slots(argc);
  for (size_t i = 0; i < argc; ++i) {
    // A null value marks an argument that must reach Evaluate as its own node; a constant node
    // already holds its value and is passed on without a copy.
    if (!vals[i] || args[i]->Kind == TExprKind::Const)
      list[i] = args[i];
    else
      list[i] = slots.Build(Variant(*vals[i]), args[i]->Pos);
  }
  // The built nodes live in slots and are destroyed when this method returns, so Evaluate must not
  // keep pointers to them.
  Evaluate(pat, TArgs(list.data(), argc), Result);
}

TValueFunction::~TValueFunction() = default;

// The reverse of the default EvaluateFast. The two would call each other without end if a subclass
// could inherit that default, which is why EvaluateFast is pure again in this class.
void TValueFunction::Evaluate(int pat, TArgs args, Variant& Result) {
  const size_t argc = args.size();
  TInlineBuf<const Variant*> vals(argc);
  for (size_t i = 0; i < argc; ++i)
    vals[i] = args[i]->Kind == TExprKind::Const ? &static_cast<TConstExpr*>(args[i])->Value : nullptr;
  EvaluateFast(pat, args, vals.data(), Result);
}

Variant TFunction::Call(TArgs args, const int32_t* effective, int pat, int lastComputed) {
  TTessera* scr = Script;
  const size_t argc = args.size();
  TInlineBuf<const Variant*> vals(argc);
  TValueSlots store(argc);
  // An empty result here means a signal is pending, so callers must look at PendingSignal before
  // using it. Both vals and store have to outlive Finish, as vals may point into store.
  if (!detail::ArgumentValues(scr, args, effective, lastComputed, vals, store)) return Variant();
  return Finish(args, vals.data(), pat);
}

Variant TFunction::Finish(TArgs args, const Variant* const* vals, int pat) {
  TTessera* scr = Script;
  Variant result;
  try {
    EvaluateFast(pat, args, vals, result);
  } catch (const ESignal& sig) {
    // Without an engine there is nowhere to leave the signal pending, so it travels on as an
    // exception.
    if (!scr) throw;
    scr->PendingSignal = sig.Kind;
  }
  // Tested before CheckResult because a signal may have ended Evaluate before it set a result, and
  // the type check could then raise a false error.
  if (scr && scr->PendingSignal != TSignal::None) [[unlikely]]
    return result;
  CheckResult(result);
  if (scr && !scr->Blocking && Application().HasProcessMessages()) [[unlikely]]
    Application().ProcessMessages();
  return result;
}

void TFunction::RaiseWrongResult(const Variant& result) const {
  RaiseRTE(TMsg::rteWrongResultType, {Name, AT2STR(V2AT(result)), AT2STR(ResultType)});
}

Variant TFunction::Eval(TArgs args) {
  if (Script ? detail::StopWanted(Script) : Application().Terminated()) [[unlikely]] throw EStop();
  const size_t argc = args.size();
  TInlineBuf<int32_t> types(argc);
  TInlineBuf<int32_t> effective(argc);
  for (size_t i = 0; i < argc; ++i) types[i] = ArgType(args[i]);
  int pat = Match(types.data(), int(argc), effective.data());
  // Passing the last index as lastComputed makes no variable count as safe to read in place: with
  // 3 arguments it is 2, and no index exceeds it, so value variables are evaluated into the store.
  Variant r = Call(args, effective.data(), pat, int(argc) - 1);
  if (Script && Script->PendingSignal != TSignal::None) {
    TSignal s = Script->PendingSignal;
    // Cleared before raising, or the next call on this engine would take the old signal for its
    // own and return early.
    Script->PendingSignal = TSignal::None;
    RaiseSignal(s);
  }
  return r;
}

Variant TFunction::Invoke(TFuncExpr& node) {
  if (detail::StopWanted(Script)) [[unlikely]] throw EStop();
  const size_t argc = node.Args.size();
  TInlineBuf<int32_t> types(argc);
  if (!node.State) [[unlikely]]
    node.State = detail::TCallState::Make(node);
  detail::TCallState& s = *node.State;
  bool hit = s.CachePat >= 0;
  for (size_t i = 0; i < argc; ++i) {
    types[i] = ArgType(node.Args[i]);
    hit = hit && types[i] == s.Cache()[i];
  }
  int pat;
  if (hit) [[likely]] {
    pat = s.CachePat;
  } else {
    s.CachePat = -1;
    s.Lowers = false;
    pat = Match(types.data(), int(argc), s.Effective());
    if (argc) std::memcpy(s.Cache(), types.data(), sizeof(int32_t) * argc);
    s.CachePat = pat;
    s.Lowers = detail::Lowerable(node);
    // The first call takes the lowered form too when nothing wants to see it: a loop
    // that runs once still runs on it.
    if (s.Lowers && detail::Unwatched(Script)) {
      Variant out;
      if (detail::RunLowered(node, out)) return out;
    }
  }
  return Call(TArgs(node.Args.data(), argc), node.State->Effective(), pat, node.State->LastComputed);
}

TCompFunction::TCompFunction(std::string_view name, int32_t resultType) : TFunction(name, resultType) {}
TCompFunction::~TCompFunction() = default;

void TCompFunction::Evaluate(int pat, TArgs args, Variant& Result) {
  if (!OnEval) RaiseRTE(TMsg::rteOnEvalUndefined, {Name});
  // The list lives on this stack frame, so a handler must not keep its pointer after returning.
  TArgList list(args);
  OnEval(FuncComponent, Script, pat, &list, Result);
}

}  // namespace tss
