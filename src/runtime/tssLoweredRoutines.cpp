// tssLoweredRoutines.cpp - script routines' bodies in the lowered form: built once a call
// finds nothing watching the run, kept while what they assumed about the script's
// variables holds, and entered by each call after it has set up the routine's locals.
#include "runtime/tssLowered.h"
#include "runtime/tssLowerer.h"

namespace tss::detail {

template <size_t N, class SetArg, class Take>
TSS_HOT_INLINE bool TRoutineFunc::EnterLowered(size_t argc, SetArg&& set, Take&& take) {
  TTessera* scr = Script;
  const TLowered* l = lowered_;
  // Only lowered forms enter here, and they run only while no debug handler or pump is
  // set (host code that sets one leaves them for the checked tree); a stop request can
  // come at any time.
  if (!l || RunChangesNow() != loweredChanges_ || StopWanted(scr)) [[unlikely]]
    return false;
  if (product_->Depth >= scr->Limits.MaxCallDepth || StackLow()) [[unlikely]]
    return false;
  // The outer call's locals, set aside as bits on this stack frame and put back however
  // the call ends; or, for the outermost call, emptied at its end.
  struct TRaw {
    int64_t bits;
    uint16_t vt;
    int32_t type;
  };
  struct TLocalsFrame {
    TRoutineFunc& r;
    TVariable* const* locals;
    const size_t n;
    TRaw* saved = nullptr;
    TRaw inline_[kFrameLocals];
    std::unique_ptr<TRaw[]> heap;
    TSS_HOT_INLINE explicit TLocalsFrame(TRoutineFunc& routine)
        : r(routine), locals(routine.Locals.data()), n(N ? N : routine.Locals.size()) {
      if (r.active_ > 0) {
        if (!N && n > kFrameLocals) [[unlikely]] heap.reset(new TRaw[n]);  // before anything moves
        saved = heap ? heap.get() : inline_;
        for (size_t i = 0; i < n; ++i) {
          TVariable* l = locals[i];
          saved[i] = {l->Value.Bits(), l->Value.VType(), l->DataType};
          l->Value.ForgetBits();
          l->DataType = atVAR | atVOID;
        }
      }
      ++r.active_;
      ++r.product_->Depth;
    }
    TSS_HOT_INLINE ~TLocalsFrame() {
      --r.active_;
      --r.product_->Depth;
      for (size_t i = 0; i < n; ++i) {
        TVariable* l = locals[i];
        l->Value.Clear();
        if (saved) {
          l->Value.AdoptBits(saved[i].vt, saved[i].bits);
          l->DataType = saved[i].type;
        } else {
          l->DataType = atVAR | atVOID;
        }
      }
    }
    TLocalsFrame(const TLocalsFrame&) = delete;
    TLocalsFrame& operator=(const TLocalsFrame&) = delete;
  } frame(*this);
  TVariable* const* locals = frame.locals;
  const TRoutineParam* params = Params.data();
  for (size_t i = 0; i < argc; ++i) {
    TVariable* v = locals[i];
    set(i, v->Value);
    v->DataType = params[i].Type | atVAR;
  }
  // The other locals have no value yet: the outer call's are set aside, and the outermost
  // call's were emptied when the last one ended.
  l->root->Exec();
  if (scr->PendingSignal != TSignal::None) [[unlikely]] {
    const TSignal sig = scr->PendingSignal;
    scr->PendingSignal = TSignal::None;
    if (sig != TSignal::Exit)
      RaiseRTE(TMsg::cpeSignalOutsideLoop, {sig == TSignal::Break ? "BREAK" : "CONTINUE", Name});
  }
  take(ResultItem);
  return true;
}

bool TRoutineFunc::RunLoweredCall(Variant* in, size_t argc, Variant& Result) {
  return EnterLowered<0>(
      argc, [in](size_t i, Variant& local) { local = std::move(in[i]); },
      [&Result](TVariable* r) {
        if (r) Result = std::move(r->Value);
      });
}

namespace {

// A call of a clean script routine from a lowered form: its arguments' values straight
// into the routine's locals and its lowered body entered, with no pattern matching,
// Variant array or virtual call between; the result read from its Result in place.
// Whenever that entry is not open (something watches the run, the body is not lowered
// yet or its assumptions moved, the recursion bound is near) the call is the engine's
// own call of the routine with the same values, which decides all of that afresh.
template <K Kd>
struct LRoutineCall final : NodeOf<Kd> {
  TCall call;
  TRoutineFunc* fn;
  LRoutineCall(TCall c, TRoutineFunc* r) : call(std::move(c)), fn(r), argc(uint8_t(call.args.size())) {
    for (const TCallArg& a : call.args) natives = natives && a.kind != K::Str;
  }

  // Numbers and booleans only: the arguments go into the locals as plain values, with no
  // Variant between.
  bool natives = true;
  uint8_t argc;

  ValueOf<Kd> Eval() const override {
    if (natives) [[likely]] {
      // Frames of the common sizes with their loops unrolled.
      switch (fn->Locals.size()) {
        case 1: return EvalNatives<1>();
        case 2: return EvalNatives<2>();
        case 3: return EvalNatives<3>();
        case 4: return EvalNatives<4>();
        default: return EvalNatives<0>();
      }
    }
    return EvalValues();
  }

  static bool KindOfValueIs(const Variant& v) {
    if constexpr (Kd == K::Int) return v.IsInteger();
    else if constexpr (Kd == K::Flt) return v.IsDouble();
    else if constexpr (Kd == K::Bool) return v.IsBoolean();
    else return v.IsString();
  }

  ValueOf<Kd> Result(Variant& r) const {
    if constexpr (Kd == K::Int) return r.IsInteger() ? r.RawInt() : r.AsInteger();
    else if constexpr (Kd == K::Flt) return r.AsFloat();
    else if constexpr (Kd == K::Bool) return r.AsBoolean();
    else return r;
  }

  template <size_t N>
  ValueOf<Kd> EvalNatives() const {
    union TNative {
      int32_t i;
      double d;
      bool b;
    } v[kMaxCallArgs];
    const size_t n = argc;
    const TCallArg* args = call.args.data();
    for (size_t i = 0; i < n; ++i) {
      const TCallArg& a = args[i];
      switch (a.kind) {
        case K::Int: v[i].i = a.in ? a.in->RawInt() : static_cast<const LInt*>(a.e)->Eval(); break;
        case K::Flt: v[i].d = a.in ? a.in->RawDouble() : static_cast<const LFlt*>(a.e)->Eval(); break;
        default: v[i].b = a.in ? a.in->RawBool() : static_cast<const LBool*>(a.e)->Eval(); break;
      }
    }
    Variant r;
    TTessera* scr = call.src->Script;
    try {
      // A Result of the declared kind is what the call returns, read in place; anything
      // else (none, another kind) takes the result check of the engine's call.
      bool plain = false;
      ValueOf<Kd> out{};
      const bool entered = fn->template EnterLowered<N>(
          n,
          [&](size_t i, Variant& local) {
            switch (args[i].kind) {
              case K::Int: local = v[i].i; break;
              case K::Flt: local = v[i].d; break;
              default: local = v[i].b; break;
            }
          },
          [&](TVariable* res) {
            if (res && res->DataType == (AtOf(Kd) | atVAR) && KindOfValueIs(res->Value)) {
              plain = true;
              out = Read<Kd>(res->Value);
            } else if (res) {
              r = std::move(res->Value);
            }
          });
      if (plain) [[likely]] return out;
      if (!entered) [[unlikely]] EngineCall(v, r);
      if (scr->PendingSignal == TSignal::None) fn->CheckResult(r);
    } catch (...) {
      call.src->Recover();
    }
    return Result(r);
  }

  // The engine's call of the routine with the values computed: kept out of line, so that
  // its Variant arrays do not weigh on the frame of every lowered call.
  template <class TNative>
  [[gnu::noinline]] void EngineCall(const TNative* v, Variant& r) const {
    const size_t n = argc;
    Variant in[kMaxCallArgs];
    const Variant* vals[kMaxCallArgs];
    for (size_t i = 0; i < n; ++i) {
      switch (call.args[i].kind) {
        case K::Int: in[i] = v[i].i; break;
        case K::Flt: in[i] = v[i].d; break;
        default: in[i] = v[i].b; break;
      }
      vals[i] = &in[i];
    }
    fn->EvaluateFast(call.pat, TArgs(call.src->Args.data(), n), vals, r);
  }

  ValueOf<Kd> EvalValues() const {
    const size_t n = call.args.size();
    // The values first, as the call evaluates them: an argument may call this very
    // routine, so the frame is set up only after.
    alignas(Variant) unsigned char store[kMaxCallArgs * sizeof(Variant)];
    auto* in = reinterpret_cast<Variant*>(store);
    struct TRelease {
      Variant* in;
      size_t made = 0;
      ~TRelease() {
        for (size_t i = 0; i < made; ++i) in[i].~Variant();
      }
    } release{in};
    for (size_t i = 0; i < n; ++i) {
      const TCallArg& a = call.args[i];
      Variant* t = in + i;
      if (a.in) {
        new (t) Variant(*a.in);
      } else {
        switch (a.kind) {
          case K::Int: new (t) Variant(static_cast<const LInt*>(a.e)->Eval()); break;
          case K::Flt: new (t) Variant(static_cast<const LFlt*>(a.e)->Eval()); break;
          case K::Bool: new (t) Variant(static_cast<const LBool*>(a.e)->Eval()); break;
          case K::Str: new (t) Variant(static_cast<const LStr*>(a.e)->Eval()); break;
        }
      }
      ++release.made;
    }
    Variant r;
    TTessera* scr = call.src->Script;
    try {
      if (!fn->RunLoweredCall(in, n, r)) [[unlikely]] {
        const Variant* vals[kMaxCallArgs];
        for (size_t i = 0; i < n; ++i) vals[i] = in + i;
        fn->EvaluateFast(call.pat, TArgs(call.src->Args.data(), n), vals, r);
      }
      if (scr->PendingSignal == TSignal::None) fn->CheckResult(r);
    } catch (...) {
      call.src->Recover();
    }
    return Result(r);
  }
};

}  // namespace

LExpr TLowerer::RoutineCall(TFuncExpr& c, TRoutineFunc& r, int pat, const std::vector<int32_t>& eff) {
  K k;
  if (!KindOfAt(r.ResultType, k)) No();
  TCall call = Generic(c, pat, eff);
  TRoutineFunc* fn = &r;
  switch (k) {
    case K::Int: return AnyOf(k, Make<LRoutineCall<K::Int>>(std::move(call), fn));
    case K::Flt: return AnyOf(k, Make<LRoutineCall<K::Flt>>(std::move(call), fn));
    case K::Bool: return AnyOf(k, Make<LRoutineCall<K::Bool>>(std::move(call), fn));
    default: return AnyOf(k, Make<LRoutineCall<K::Str>>(std::move(call), fn));
  }
}

TLowered* LowerRoutineBody(TTessera* scr, TRoutineFunc& r) {
  try {
    return TLowerer(scr).LowerRoutine(r).release();
  } catch (const TCannotLower&) {
    return nullptr;
  }
}

bool LoweredHolds(TLowered& l, const TTessera* scr) { return l.Holds(scr, false); }

void RunLoweredBody(const TLowered& l) { l.root->Exec(); }

}  // namespace tss::detail
