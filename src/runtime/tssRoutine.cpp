// tssRoutine.cpp - the call of a script routine: parameters into the routine's own data
// items, the body, Result out, var arguments written back; the depth bound and the stack
// guard that turn runaway recursion into a run-time error.
#include "runtime/tssRoutine.h"

#include <pthread.h>

#include "engine/tssComp.h"
#include "engine/tssCompInternal.h"
#include "runtime/tssFastCalls.h"
#include "runtime/tssInlineStorage.h"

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

struct TStackBounds {
  uintptr_t limit = 0;  // the lowest frame address a call may start at
  bool known = false;
};
thread_local TStackBounds tStack;

uintptr_t StackLimit() noexcept {
  if (!tStack.known) [[unlikely]] {
    tStack.known = true;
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

}  // namespace

bool StackLow() noexcept { return uintptr_t(__builtin_frame_address(0)) < StackLimit(); }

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
  const size_t n = Locals.size();
  const bool nested = active_ > 0;
  const size_t base = saved_.size();
  if (nested) {
    saved_.reserve(base + n);  // the only step that may fail; nothing is moved before it
    for (TVariable* l : Locals) saved_.push_back({std::move(l->Value), l->DataType});
  }
  // Whatever way the call ends, the outer call gets its locals back.
  struct TRestore {
    TRoutineFunc& r;
    bool nested;
    ~TRestore() {
      --r.active_;
      --r.product_->Depth;
      if (nested) {
        const size_t n = r.Locals.size();
        const size_t base = r.saved_.size() - n;
        for (size_t i = 0; i < n; ++i) {
          r.Locals[i]->Value = std::move(r.saved_[base + i].Value);
          r.Locals[i]->DataType = r.saved_[base + i].Type;
        }
        r.saved_.resize(base);
      } else {
        // Nothing of a finished call stays behind (strings, arrays).
        for (TVariable* l : r.Locals) {
          l->Value.Clear();
          l->DataType = atVAR | atVOID;
        }
      }
    }
  } restore{*this, nested};
  ++active_;
  ++product_->Depth;

  // An argument may be read in place from this routine's own locals (a recursive call
  // passing its parameter on): those values now stand among the set-aside ones.
  size_t i = 0;
  for (; i < argc; ++i) {
    const Variant* src = vals[i];
    if (nested)
      for (size_t j = 0; j < n; ++j)
        if (src == &Locals[j]->Value) {
          src = &saved_[base + j].Value;
          break;
        }
    TVariable* l = Locals[i];
    l->Value = *src;
    l->DataType = src->IsEmpty() ? (atVAR | atVOID) : (V2AT(*src) | atVAR);
  }
  for (; i < n; ++i) {
    Locals[i]->Value.Clear();
    Locals[i]->DataType = atVAR | atVOID;
  }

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
