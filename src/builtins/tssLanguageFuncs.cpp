// tssLanguageFuncs.cpp - CASE, TRY ... EXCEPT, TRY ... FINALLY, RAISE, ExceptionMessage
// and ExceptionLine. Their blocks run as any statement does; break, continue and exit
// stay pending on the engine and pass through them, FINALLY's block run on the way.
#include "builtins/tssLanguageFuncs.h"

#include <algorithm>

#include "engine/tssEngine.h"
#include "runtime/tssSteps.h"
#include "runtime/tssInlineStorage.h"

namespace tss::detail {
namespace {

constexpr int32_t kBlock = atFUNC | atALL;

// Evaluate for hosts: value arguments arrive as constant nodes.
void EvaluateByValues(TFunction& fn, int pat, TArgs args, Variant& Result) {
  const size_t argc = args.size();
  TInlineBuf<const Variant*> vals(argc);
  for (size_t i = 0; i < argc; ++i)
    vals[i] = args[i]->Kind == TExprKind::Const ? &static_cast<TConstExpr*>(args[i])->Value : nullptr;
  fn.EvaluateFast(pat, args, vals.data(), Result);
}

// A stop request and the application's end are not errors a script may handle.
bool Catchable(TTessera* scr) { return !StopWanted(scr); }

class TTryExceptFunc final : public TFunction {
 public:
  explicit TTryExceptFunc(TScriptProduct* p) : TFunction("TRY", atVOID, {kBlock, kBlock}), p_(p) {}
  void Evaluate(int pat, TArgs args, Variant& Result) override { EvaluateByValues(*this, pat, args, Result); }
  void EvaluateFast(int, TArgs args, const Variant* const*, Variant&) override {
    try {
      Exec(args[0]);
    } catch (const ECall&) {
      throw;
    } catch (const ERuntimeError& e) {
      if (!Catchable(Script)) throw;
      p_->Caught.push_back({std::current_exception(), e.ErrorText, e.ErrorPos});
      struct TPop {
        TScriptProduct* p;
        ~TPop() { p->Caught.pop_back(); }
      } pop{p_};
      Exec(args[1]);
    }
  }

 private:
  TScriptProduct* p_;
};

class TTryFinallyFunc final : public TFunction {
 public:
  TTryFinallyFunc() : TFunction("TRY", atVOID, {kBlock, kBlock}) {}
  void Evaluate(int pat, TArgs args, Variant& Result) override { EvaluateByValues(*this, pat, args, Result); }
  void EvaluateFast(int, TArgs args, const Variant* const*, Variant&) override {
    TTessera* scr = Script;
    try {
      Exec(args[0]);
    } catch (const ECall&) {
      throw;
    } catch (...) {
      if (!Catchable(scr)) throw;
      // The block runs, and the error goes on, unless the block raises its own or
      // leaves by exit, break or continue, which then take its place.
      scr->PendingSignal = TSignal::None;
      Exec(args[1]);
      if (scr->PendingSignal != TSignal::None) return;
      throw;
    }
    // Normal end, or exit, break or continue on their way out: the block runs with
    // the signal set aside; a signal of its own replaces it.
    const TSignal leaving = scr->PendingSignal;
    scr->PendingSignal = TSignal::None;
    Exec(args[1]);
    if (scr->PendingSignal == TSignal::None) scr->PendingSignal = leaving;
  }
};

class TRaiseFunc final : public TFunction {
 public:
  TRaiseFunc() : TFunction("RAISE", atVOID, {atSTRING}) {}
  void Evaluate(int pat, TArgs args, Variant& Result) override { EvaluateByValues(*this, pat, args, Result); }
  void EvaluateFast(int, TArgs, const Variant* const* vals, Variant&) override {
    RaiseRTEText(vals[0]->AsString());
  }
};

class TReraiseFunc final : public TFunction {
 public:
  explicit TReraiseFunc(TScriptProduct* p) : TFunction("RAISE", atVOID, {}), p_(p) {}
  void Evaluate(int pat, TArgs args, Variant& Result) override { EvaluateByValues(*this, pat, args, Result); }
  void EvaluateFast(int, TArgs, const Variant* const*, Variant&) override {
    if (p_->Caught.empty()) RaiseRTE(TMsg::cpeRaiseOutsideExcept, {});
    std::rethrow_exception(p_->Caught.back().Error);
  }

 private:
  TScriptProduct* p_;
};

class TExceptionInfoFunc final : public TFunction {
 public:
  TExceptionInfoFunc(TScriptProduct* p, bool line)
      : TFunction(line ? "EXCEPTIONLINE" : "EXCEPTIONMESSAGE", line ? atINTEGER : atSTRING, {}), p_(p), line_(line) {}
  void Evaluate(int pat, TArgs args, Variant& Result) override { EvaluateByValues(*this, pat, args, Result); }
  void EvaluateFast(int, TArgs, const Variant* const*, Variant& Result) override {
    // Outside a running EXCEPT block (a routine declared in one): no error, nothing.
    if (p_->Caught.empty()) {
      Result = line_ ? Variant(int32_t(0)) : Variant(std::string_view());
      return;
    }
    const TCaughtError& c = p_->Caught.back();
    Result = line_ ? Variant(int32_t(c.Pos.Line)) : Variant(std::string_view(c.Message));
  }

 private:
  TScriptProduct* p_;
  bool line_;
};

TFunction* Shared(TTessera& engine, TScriptProduct& product, TFunction*& slot, TFunction* (*make)(TScriptProduct*)) {
  if (!slot) {
    slot = product.Own(make(&product));
    slot->Script = &engine;
  }
  return slot;
}

}  // namespace

TCaseFunc::TCaseFunc() : TFunction("CASE", atVOID) {}
TCaseFunc::~TCaseFunc() = default;

void TCaseFunc::Evaluate(int pat, TArgs args, Variant& Result) { EvaluateByValues(*this, pat, args, Result); }

bool TCaseFunc::AddRange(int32_t low, int32_t high, int branch) {
  for (const TRange& r : ints_)
    if (low <= r.high && r.low <= high) return false;
  ints_.push_back({low, high, branch});
  return true;
}

bool TCaseFunc::AddLabel(const std::string& label, int branch) {
  for (const auto& l : strs_)
    if (l.first == label) return false;
  strs_.emplace_back(label, branch);
  return true;
}

void TCaseFunc::Seal(int32_t kind) {
  std::sort(ints_.begin(), ints_.end());
  std::sort(strs_.begin(), strs_.end());
  AddArgs({kind ? kind : atINTEGER | atSTRING, atOPEN | kBlock});
}

void TCaseFunc::EvaluateFast(int, TArgs args, const Variant* const* vals, Variant&) {
  const Variant& sel = *vals[0];
  int branch = -1;
  if (sel.IsInteger()) {
    const int32_t k = sel.AsInteger();
    // The last range that starts at or below k, if k is inside it.
    auto it = std::upper_bound(ints_.begin(), ints_.end(), k, [](int32_t x, const TRange& r) { return x < r.low; });
    if (it != ints_.begin() && k <= (it - 1)->high) branch = (it - 1)->branch;
  } else {
    const std::string k = sel.AsString();
    auto it = std::lower_bound(strs_.begin(), strs_.end(), k, [](const auto& l, const std::string& x) { return l.first < x; });
    if (it != strs_.end() && it->first == k) branch = it->second;
  }
  if (branch < 0) {
    if (!HasElse) return;
    branch = Branches;
  }
  Exec(args[size_t(branch) + 1]);
}

TFunction* TryExceptFunc(TTessera& e, TScriptProduct& p) {
  return Shared(e, p, p.TryExcept, [](TScriptProduct* q) -> TFunction* { return new TTryExceptFunc(q); });
}
TFunction* TryFinallyFunc(TTessera& e, TScriptProduct& p) {
  return Shared(e, p, p.TryFinally, [](TScriptProduct*) -> TFunction* { return new TTryFinallyFunc(); });
}
TFunction* RaiseFunc(TTessera& e, TScriptProduct& p) {
  return Shared(e, p, p.Raise, [](TScriptProduct*) -> TFunction* { return new TRaiseFunc(); });
}
TFunction* ReraiseFunc(TTessera& e, TScriptProduct& p) {
  return Shared(e, p, p.Reraise, [](TScriptProduct* q) -> TFunction* { return new TReraiseFunc(q); });
}
TFunction* ExceptionMessageFunc(TTessera& e, TScriptProduct& p) {
  return Shared(e, p, p.ExceptionMessage, [](TScriptProduct* q) -> TFunction* { return new TExceptionInfoFunc(q, false); });
}
TFunction* ExceptionLineFunc(TTessera& e, TScriptProduct& p) {
  return Shared(e, p, p.ExceptionLine, [](TScriptProduct* q) -> TFunction* { return new TExceptionInfoFunc(q, true); });
}

}  // namespace tss::detail
