// tssRoutine.cpp - the call of a script routine: parameters into the routine's own data
// items, the body, Result out, var arguments written back; the depth bound and the stack
// guard that turn runaway recursion into a run-time error.
#include "runtime/tssRoutine.h"

#include <pthread.h>

#include "engine/tssEngine.h"
#include "engine/tssEngineInternal.h"
#include "runtime/tssSteps.h"
#include "runtime/tssInlineStorage.h"
#include "runtime/tssLowered.h"

namespace tss::detail {

TScriptProduct::~TScriptProduct() {
  // Bodies first: a body's nodes may call any function of the compile.
  for (TFunction* f : Owned)
    if (auto* r = dynamic_cast<TRoutineFunc*>(f)) {
      delete r->Body;
      r->Body = nullptr;
    }
  for (TFunction* f : Owned) delete f;
}

TFunction* TScriptProduct::Own(TFunction* fn) {
  Owned.push_back(fn);
  return fn;
}

namespace {

std::string TypeWords(int32_t t) {
  std::string s = AT2STR(t);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

// Room kept below the frame of a routine call for the work between it and the next one
// (deeply nested expressions, host functions, the error's unwinding).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uintptr_t kStackReserve = 320 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr uintptr_t kStackReserve = 320 * 1024;
#else
constexpr uintptr_t kStackReserve = 128 * 1024;
#endif
#else
constexpr uintptr_t kStackReserve = 128 * 1024;
#endif

}  // namespace

constinit thread_local TStackBounds tStack;

uintptr_t StackLimitSlow() noexcept {
  {
    tStack.limit = 1;  // known: no frame lies that low
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > kStackReserve)
        tStack.limit = uintptr_t(addr) + kStackReserve;
      pthread_attr_destroy(&attr);
    }
  }
  return tStack.limit;
}

TRoutineFunc::TRoutineFunc(std::string_view name, bool isFunction, int32_t resultType,
                           std::vector<TRoutineParam> params, TScriptProduct* product)
    : TFunction(name, resultType), IsFunction(isFunction), Params(std::move(params)), product_(product) {
  std::vector<int32_t> pattern;
  for (const TRoutineParam& p : Params) {
    pattern.push_back(p.Type);
    Locals.push_back(new TVariable(p.Name));
  }
  AddArgs(pattern.data(), int(pattern.size()));
  for (const TRoutineParam& p : Params) hasRef_ = hasRef_ || p.ByRef;
  if (IsFunction) {
    ResultItem = new TVariable("RESULT");
    Locals.push_back(ResultItem);
  }
}

TRoutineFunc::~TRoutineFunc() {
  FreeLowered(lowered_);
  for (TLowered* l : retired_) FreeLowered(l);
  delete Body;
  for (TVariable* v : Locals) delete v;
}

TVariable* TRoutineFunc::Local(std::string_view upperName) const {
  for (TVariable* v : Locals)
    if (v->Name == upperName) return v;
  return nullptr;
}

bool TRoutineFunc::AddLocal(const std::string& upperName) {
  if (Local(upperName)) return false;
  Locals.push_back(new TVariable(upperName));
  return true;
}

std::string TRoutineFunc::Header() const {
  std::string s = IsFunction ? "function " : "procedure ";
  s += Name;
  if (!Params.empty()) {
    s += '(';
    for (size_t i = 0; i < Params.size(); ++i) {
      if (i) s += "; ";
      if (Params[i].ByRef) s += "var ";
      s += Params[i].Name + ": " + TypeWords(Params[i].Type & ~(atVAR | (Params[i].ByRef ? atVOID : 0)));
    }
    s += ')';
  }
  if (IsFunction) s += ": " + TypeWords(ResultType);
  return s;
}

namespace {

// Whether argument i of fn may be passed by reference (a pattern wants a variable there).
bool MayWrite(const TFunction* fn, size_t i) {
  for (const TTypes* p : fn->Patterns) {
    if (p->Count == 0) continue;
    if (p->GetType(int(std::min(i, size_t(p->Count - 1)))) & atVAR) return true;
  }
  return false;
}

}  // namespace

bool TRoutineFunc::BodyClean() const {
  auto local = [&](const TDataItem* item) {
    for (const TVariable* l : Locals)
      if (l == item) return true;
    return false;
  };
  // Iterative: a body may nest as deep as the compiler allows.
  std::vector<const TExpr*> todo{Body};
  while (!todo.empty()) {
    const TExpr* e = todo.back();
    todo.pop_back();
    switch (e->Kind) {
      case TExprKind::Const:
      case TExprKind::Var: break;
      case TExprKind::Array:
        for (const TExpr* x : static_cast<const TArrayExpr*>(e)->Indices) todo.push_back(x);
        break;
      case TExprKind::Func: {
        const auto* c = static_cast<const TFuncExpr*>(e);
        TFunction* fn = c->Func;
        if (!fn) return false;
        if (auto* r = dynamic_cast<TRoutineFunc*>(fn)) {
          if (!(r->product_ == product_ ? r->clean_ : r->Clean())) return false;
        } else if (!fn->RunsNoHostCode) {
          return false;
        }
        for (size_t i = 0; i < c->Args.size(); ++i) {
          const TExpr* a = c->Args[i];
          if (a->Kind == TExprKind::Var && !local(static_cast<const TVarExpr*>(a)->DataItem) && MayWrite(fn, i))
            return false;
          todo.push_back(a);
        }
        break;
      }
      default: return false;  // a host's own node
    }
  }
  return true;
}

void TScriptProduct::SettleClean() {
  for (TRoutineFunc* r : Routines)
    if (!r->Body) return;  // still compiling: asked again later
  for (TRoutineFunc* r : Routines) {
    bool typed = !r->hasRef_;
    for (const TRoutineParam& p : r->Params)
      typed = typed && (p.Type == atINTEGER || p.Type == atFLOAT || p.Type == atBOOLEAN || p.Type == atSTRING);
    r->clean_ = typed;
  }
  // The largest set closed under the rule: routines that call each other are clean
  // together unless one of them is not.
  for (bool changed = true; changed;) {
    changed = false;
    for (TRoutineFunc* r : Routines)
      if (r->clean_ && !r->BodyClean()) {
        r->clean_ = false;
        changed = true;
      }
  }
  CleanSettled = true;
}

bool TRoutineFunc::Clean() {
  if (!product_->CleanSettled) product_->SettleClean();
  return product_->CleanSettled && clean_;
}

bool IsCleanRoutine(TFunction* fn) {
  auto* r = dynamic_cast<TRoutineFunc*>(fn);
  return r && r->Clean();
}

namespace {
// Lowerings a routine may try before its body stays on the checked tree for good.
constexpr uint8_t kMaxRoutineLowerings = 4;
}  // namespace

const TLowered* TRoutineFunc::LoweredFor() {
  TTessera* scr = Script;
  if (!Unwatched(scr)) return nullptr;
  const uint64_t now = RunChangesNow();
  if (!lowered_ || now != loweredChanges_) [[unlikely]] {
    if (!lowered_ || !LoweredHolds(*lowered_, scr)) {
      // Kept until the routine goes: a call further out may still be running its nodes.
      if (lowered_) retired_.push_back(lowered_);
      lowered_ = nullptr;
      if (lowerTries_ >= kMaxRoutineLowerings || scr->OnVarChange || !Clean()) return nullptr;
      ++lowerTries_;
      lowered_ = LowerRoutineBody(scr, *this);
      if (!lowered_) return nullptr;
    }
    loweredChanges_ = now;
  }
  // A FUNC argument of a wider result type may bring another kind than declared.
  for (size_t i = 0; i < Params.size(); ++i)
    if (Locals[i]->DataType != (Params[i].Type | atVAR)) [[unlikely]]
      return nullptr;
  return lowered_;
}

void TRoutineFunc::Evaluate(int pat, TArgs args, Variant& Result) {
  const size_t argc = args.size();
  TInlineBuf<const Variant*> vals(argc);
  for (size_t i = 0; i < argc; ++i)
    vals[i] = args[i]->Kind == TExprKind::Const ? &static_cast<TConstExpr*>(args[i])->Value : nullptr;
  EvaluateFast(pat, args, vals.data(), Result);
}

void TRoutineFunc::EvaluateFast(int, TArgs args, const Variant* const* vals, Variant& Result) {
  TTessera* scr = Script;
  TScriptProduct& product = *product_;
  // Known from the scan of the whole text, but a CONST before the declaration runs while
  // the text is still being compiled: there is no body to run yet.
  if (!Body) [[unlikely]]
    RaiseRTE(TMsg::rteRoutineNotCompiled, {Name});
  if (product.Depth >= scr->Limits.MaxCallDepth || StackLow()) [[unlikely]]
    RaiseRTE(TMsg::rteStackOverflow, {Name});

  const size_t argc = args.size();
  if (!hasRef_) [[likely]] {
    RunBody(vals, argc, nullptr, Result);
    return;
  }
  // var arguments: their values are read here (an element's indices evaluated once),
  // and the parameters' last values written back once the caller's locals are back.
  TInlineBuf<Variant> in(argc);
  TInlineBuf<const Variant*> ptrs(argc);
  for (size_t i = 0; i < argc; ++i) {
    if (vals[i]) {
      in[i] = *vals[i];
    } else {
      auto* v = static_cast<TVarExpr*>(args[i]);
      if (v->Kind == TExprKind::Var) {
        if (!v->DataItem->Undefined()) in[i] = v->DataItem->Value;
      } else {
        in[i] = v->Eval();
      }
    }
    ptrs[i] = &in[i];
  }
  RunBody(ptrs.data(), argc, in.data(), Result);
  for (size_t k = 0; k < argc; ++k)
    if (Params[k].ByRef && !in[k].IsEmpty()) static_cast<TVarExpr*>(args[k])->SetValue(in[k]);
}

void TRoutineFunc::RunBody(const Variant* const* vals, size_t argc, Variant* refsOut, Variant& Result) {
  TTessera* scr = Script;
  TFrame<0> frame(*this);
  for (size_t i = 0; i < argc; ++i) {
    bool aside;
    const Variant copy = frame.Source(vals[i], aside);
    const Variant& src = aside ? copy : *vals[i];
    // The frame's own locals: a form that assumed their kinds is entered after this,
    // and looks at them then.
    TVariable* l = Locals[i];
    l->Value.InPlace() = src;
    l->DataType = src.IsEmpty() ? (atVAR | atVOID) : (V2AT(src) | atVAR);
  }
  for (size_t i = argc; i < Locals.size(); ++i) {
    TVariable* l = Locals[i];
    if (l->DataType != (atVAR | atVOID)) [[unlikely]] {
      l->Value.InPlace().Clear();
      l->DataType = atVAR | atVOID;
    }
  }

  if (const TLowered* l = LoweredFor())
    RunLoweredBody(*l);
  else
    RunBlock(scr, TArgs(Body->Args.data(), Body->Args.size()));
  const TSignal sig = scr->PendingSignal;
  if (sig != TSignal::None) [[unlikely]] {
    scr->PendingSignal = TSignal::None;
    // exit returns from the routine; break and continue outside a loop of the routine
    // are refused by the compiler, and reach here only through a host's code.
    if (sig != TSignal::Exit)
      RaiseRTE(TMsg::cpeSignalOutsideLoop, {sig == TSignal::Break ? "BREAK" : "CONTINUE", Name});
  }
  if (ResultItem) Result = std::move(ResultItem->Value);
  if (refsOut)
    for (size_t k = 0; k < argc; ++k)
      if (Params[k].ByRef) refsOut[k] = std::move(Locals[k]->Value);
}

const std::vector<TRoutineFunc*>* ScriptRoutines(const TTessera& engine) {
  return engine.ScriptProduct() ? &engine.ScriptProduct()->Routines : nullptr;
}

}  // namespace tss::detail
