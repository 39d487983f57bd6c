// tssLoweredRoutines.cpp - script routines' bodies in the lowered form: built once a call
// finds nothing watching the run, kept while what they assumed about the script's
// variables holds, and entered by each call after it has set up the routine's locals.
#include <algorithm>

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
  TFrame<N> frame(*this);
  TVariable* const* locals = frame.locals;
  const TRoutineParam* params = Params.data();
  for (size_t i = 0; i < argc; ++i) {
    TVariable* v = locals[i];
    set(i, v->Value.InPlace());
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
        if (r) Result = std::move(r->Value.InPlace());
      });
}

namespace {

// ---- routine bodies over plain slots ------------------------------------------------
// A function whose locals are all numbers or booleans runs, when a lowered form calls it,
// over a frame of plain slots on the C++ stack: no data item is set aside or put back,
// no Variant made, and a recursive call is a new frame. Its nodes are those of the
// lowered body (the same kinds, the same kernels, the same error nodes), reading and
// writing slots instead of the locals' values; the locals themselves are not touched,
// which no one can tell apart: while nothing watches the run, no host code and no event
// sees a clean routine's locals.

constexpr size_t kMaxSlots = 8;

union TSlot {
  int32_t i;
  double d;
  bool b;
};

struct TSlotFrame {
  TSlot* s;
  bool exited = false;    // exit ran
  bool resultSet = false;  // Result has a value
};

struct SInt : LNode { virtual int32_t Eval(TSlotFrame& f) const = 0; };
struct SFlt : LNode { virtual double Eval(TSlotFrame& f) const = 0; };
struct SBool : LNode { virtual bool Eval(TSlotFrame& f) const = 0; };
struct SStmt : LNode { virtual void Exec(TSlotFrame& f) const = 0; };

template <K Kd> struct SK;
template <> struct SK<K::Int> {
  using Node = SInt;
  using V = int32_t;
  static V& At(TSlot& s) { return s.i; }
  static Variant Box(const TSlot& s) { return Variant(s.i); }
};
template <> struct SK<K::Flt> {
  using Node = SFlt;
  using V = double;
  static V& At(TSlot& s) { return s.d; }
  static Variant Box(const TSlot& s) { return Variant(s.d); }
};
template <> struct SK<K::Bool> {
  using Node = SBool;
  using V = bool;
  static V& At(TSlot& s) { return s.b; }
  static Variant Box(const TSlot& s) { return Variant(s.b); }
};
template <K Kd> using SNodeOf = typename SK<Kd>::Node;
template <K Kd> using SValueOf = typename SK<Kd>::V;

// Operand forms, read inline by the operation.
template <K Kd> struct FSlot {
  uint8_t k;
  TSS_HOT_INLINE SValueOf<Kd> Get(TSlotFrame& f) const { return SK<Kd>::At(f.s[k]); }
};
template <K Kd> struct FConst {
  SValueOf<Kd> c;
  TSS_HOT_INLINE SValueOf<Kd> Get(TSlotFrame&) const { return c; }
};
template <K Kd> struct FAny {
  const SNodeOf<Kd>* e;
  TSS_HOT_INLINE SValueOf<Kd> Get(TSlotFrame& f) const { return e->Eval(f); }
};

template <K Kd>
struct SSlotRead final : SNodeOf<Kd> {
  uint8_t k;
  explicit SSlotRead(uint8_t slot) : k(slot) {}
  SValueOf<Kd> Eval(TSlotFrame& f) const override { return SK<Kd>::At(f.s[k]); }
};
template <K Kd>
struct SConstRead final : SNodeOf<Kd> {
  SValueOf<Kd> c;
  explicit SConstRead(SValueOf<Kd> x) : c(x) {}
  SValueOf<Kd> Eval(TSlotFrame&) const override { return c; }
};
// A variable of the script, of the kind the routine's lowering assumed.
template <K Kd>
struct SGlobalRead final : SNodeOf<Kd> {
  const Variant* v;
  explicit SGlobalRead(const Variant* x) : v(x) {}
  SValueOf<Kd> Eval(TSlotFrame&) const override { return Read<Kd>(*v); }
};
struct SIntAsFlt final : SFlt {
  const SInt* e;
  explicit SIntAsFlt(const SInt* x) : e(x) {}
  double Eval(TSlotFrame& f) const override { return double(e->Eval(f)); }
};

template <K Kd, class Op, class A, class B>
struct SBin final : SNodeOf<Kd> {
  A a;
  B b;
  TFuncExpr* src;
  SBin(A x, B y, TFuncExpr* s) : a(x), b(y), src(s) {}
  SValueOf<Kd> Eval(TSlotFrame& f) const override {
    const SValueOf<Kd> x = a.Get(f);
    const SValueOf<Kd> y = b.Get(f);
    return BinaryAt<Kd, Op>(x, y, src);
  }
};
template <class Op, class A>
struct SByConst final : SInt {
  A a;
  ops::TConstDivisor d;
  SByConst(A x, int32_t divisor) : a(x), d(divisor) {}
  int32_t Eval(TSlotFrame& f) const override { return Op::ByConst(d, a.Get(f)); }
};
template <ops::TCmpOp Op, class A, class B>
struct SCmp final : SBool {
  A a;
  B b;
  SCmp(A x, B y) : a(x), b(y) {}
  bool Eval(TSlotFrame& f) const override {
    const auto x = a.Get(f);
    const auto y = b.Get(f);
    return ops::Holds<Op>(ops::Order(x, y));
  }
};
template <ops::TLogicOp Op>
struct SLogic final : SBool {
  const SBool* a;
  const SBool* b;
  SLogic(const SBool* x, const SBool* y) : a(x), b(y) {}
  bool Eval(TSlotFrame& f) const override {
    const bool x = a->Eval(f);
    const bool y = b->Eval(f);
    return ops::Logic<Op>(x, y);
  }
};
struct SNot final : SBool {
  const SBool* a;
  explicit SNot(const SBool* x) : a(x) {}
  bool Eval(TSlotFrame& f) const override { return ops::TNot::Bool(a->Eval(f)); }
};
struct SNegInt final : SInt {
  const SInt* a;
  TFuncExpr* src;
  SNegInt(const SInt* x, TFuncExpr* s) : a(x), src(s) {}
  int32_t Eval(TSlotFrame& f) const override {
    const int32_t x = a->Eval(f);
    return At(src, [&] { return ops::TNeg::Int(x); });
  }
};
struct SNegFlt final : SFlt {
  const SFlt* a;
  explicit SNegFlt(const SFlt* x) : a(x) {}
  double Eval(TSlotFrame& f) const override { return ops::TNeg::Flt(a->Eval(f)); }
};

struct SBlock final : SStmt {
  std::vector<const SStmt*> body;
  void Exec(TSlotFrame& f) const override {
    for (const SStmt* s : body) {
      s->Exec(f);
      if (f.exited) [[unlikely]] return;
    }
  }
};
struct SIf final : SStmt {
  const SBool* cond;
  const SStmt* then;
  const SStmt* otherwise;
  SIf(const SBool* c, const SStmt* t, const SStmt* o) : cond(c), then(t), otherwise(o) {}
  void Exec(TSlotFrame& f) const override {
    if (const SStmt* s = cond->Eval(f) ? then : otherwise) s->Exec(f);
  }
};
template <K Kd, class A, bool IsResult>
struct SSet final : SStmt {
  uint8_t k;
  A a;
  SSet(uint8_t slot, A x) : k(slot), a(x) {}
  void Exec(TSlotFrame& f) const override {
    SK<Kd>::At(f.s[k]) = a.Get(f);
    if constexpr (IsResult) f.resultSet = true;
  }
};
struct SExit final : SStmt {
  void Exec(TSlotFrame& f) const override { f.exited = true; }
};

// Plain values of the given kinds as the Variants the engine's call takes.
inline void BoxSlots(const K* kinds, const TSlot* in, size_t n, Variant* out, const Variant** vals) {
  for (size_t i = 0; i < n; ++i) {
    switch (kinds[i]) {
      case K::Int: out[i] = SK<K::Int>::Box(in[i]); break;
      case K::Flt: out[i] = SK<K::Flt>::Box(in[i]); break;
      default: out[i] = SK<K::Bool>::Box(in[i]); break;
    }
    vals[i] = &out[i];
  }
}

// The call of a routine with argument values of its parameters' kinds: over a new frame
// of slots when its slot body may be entered, else as the engine calls it with those
// values (which checks for a stop request, the recursion bound, the lowered form's
// assumptions and the result afresh). Errors are positioned as the call node positions
// them.
template <K Kd>
[[gnu::noinline]] SValueOf<Kd> EngineSlotCall(TRoutineFunc* fn, TFuncExpr* src, int pat, const K* kinds,
                                              const TSlot* in, size_t n) {
  Variant vin[kMaxSlots];
  const Variant* vals[kMaxSlots];
  BoxSlots(kinds, in, n, vin, vals);
  Variant r;
  TTessera* scr = src->Script;
  try {
    fn->EvaluateFast(pat, TArgs(src->Args.data(), n), vals, r);
    if (scr->PendingSignal == TSignal::None) fn->CheckResult(r);
  } catch (...) {
    src->Recover();
  }
  if constexpr (Kd == K::Int) return r.AsInteger();
  else if constexpr (Kd == K::Flt) return r.AsFloat();
  else return r.AsBoolean();
}

// frame: kMaxSlots slots, the first n the arguments (written in place by the caller: a
// copy of a slot just written whole would stall on its partly written bytes).
template <K Kd>
TSS_HOT_INLINE SValueOf<Kd> SlotCall(TRoutineFunc* fn, TFuncExpr* src, int pat, const K* kinds, TSlot* frame,
                                      size_t n) {
  TTessera* scr = fn->Script;
  const TLowered* l = fn->LoweredNow();
  if (!l || !l->slotRoot || StopWanted(scr)) [[unlikely]]
    return EngineSlotCall<Kd>(fn, src, pat, kinds, frame, n);
  int& depth = fn->CallDepth();
  if (depth >= scr->Limits.MaxCallDepth || StackLow()) [[unlikely]]
    return EngineSlotCall<Kd>(fn, src, pat, kinds, frame, n);
  TSlotFrame g{frame};
  struct TDepth {
    int& d;
    ~TDepth() { --d; }
  } hold{++depth};
  try {
    static_cast<const SStmt*>(l->slotRoot)->Exec(g);
    if (!g.resultSet) [[unlikely]]
      fn->CheckResult(Variant());  // no value: the result check's error
  } catch (...) {
    src->Recover();
  }
  if (!g.resultSet) [[unlikely]]
    return SValueOf<Kd>{};  // not reached: the result check raised
  return SK<Kd>::At(frame[l->resultSlot]);
}

template <K Kd>
struct SCall final : SNodeOf<Kd> {
  TFuncExpr* src;
  TRoutineFunc* fn;
  int pat;
  uint8_t n;
  K kinds[kMaxSlots];
  const LNode* args[kMaxSlots];
  SValueOf<Kd> Eval(TSlotFrame& f) const override {
    TSlot frame[kMaxSlots];
    for (size_t i = 0; i < n; ++i) {
      switch (kinds[i]) {
        case K::Int: frame[i].i = static_cast<const SInt*>(args[i])->Eval(f); break;
        case K::Flt: frame[i].d = static_cast<const SFlt*>(args[i])->Eval(f); break;
        default: frame[i].b = static_cast<const SBool*>(args[i])->Eval(f); break;
      }
    }
    return SlotCall<Kd>(fn, src, pat, kinds, frame, n);
  }
};

}  // namespace

// A slot expression: its kind, and its slot, its constant or its node.
struct TLowerer::SX {
  K kind;
  enum : uint8_t { Slot, Const, Any } form;
  uint8_t slot = 0;
  TSlot c{};
  const LNode* node = nullptr;
};

void TLowerer::SlotBody(TRoutineFunc& r) {
  const size_t n = r.Locals.size();
  if (!r.ResultItem || n > kMaxSlots) return;
  slotKinds_.assign(n, K::Int);
  for (size_t i = 0; i < n; ++i) {
    const bool param = i < r.Params.size(), result = r.Locals[i] == r.ResultItem;
    K k = K::Int;
    if (param && !KindOfAt(r.Params[i].Type, k)) return;
    if (result && !KindOfAt(r.ResultType, k)) return;
    auto it = vars_.find(r.Locals[i]);
    if (it != vars_.end() && it->second.known) {
      if ((param || result) && it->second.kind != k) return;
      k = it->second.kind;
    }
    if (k == K::Str || (it != vars_.end() && it->second.array)) return;
    slotKinds_[i] = k;
  }
  try {
    out_->slotRoot = SlotStmt(r.Body);
    out_->slotCount = uint8_t(n);
    out_->resultSlot = uint8_t(std::find(r.Locals.begin(), r.Locals.end(), r.ResultItem) - r.Locals.begin());
  } catch (const TCannotLower&) {
    out_->slotRoot = nullptr;
  }
}

template <K Kd>
const LNode* TLowerer::SlotNode(const SX& x) {
  if (x.kind != Kd) No();
  if (x.form == SX::Any) return x.node;
  if (x.form == SX::Slot) return Make<SSlotRead<Kd>>(x.slot);
  return Make<SConstRead<Kd>>(SK<Kd>::At(const_cast<TSlot&>(x.c)));
}

const LNode* TLowerer::SlotFloat(const SX& x) {
  if (x.kind == K::Flt) return SlotNode<K::Flt>(x);
  if (x.kind != K::Int) No();
  if (x.form == SX::Const) return Make<SConstRead<K::Flt>>(double(x.c.i));
  return Make<SIntAsFlt>(static_cast<const SInt*>(SlotNode<K::Int>(x)));
}

namespace {
// f(form) with x in its operand form of kind Kd (a constant on the left becomes a node).
template <K Kd, class Mk, class F>
auto WithSlotForm(const TLowerer::SX& x, Mk&& node, F&& f, bool constant) {
  using SX = TLowerer::SX;
  if (x.form == SX::Slot) return f(FSlot<Kd>{x.slot});
  if (x.form == SX::Const && constant) return f(FConst<Kd>{SK<Kd>::At(const_cast<TSlot&>(x.c))});
  return f(FAny<Kd>{static_cast<const SNodeOf<Kd>*>(node(x))});
}
}  // namespace

template <class Op>
TLowerer::SX TLowerer::SlotArith(TFuncExpr& c, const SX& a, const SX& b) {
  const bool ints = a.kind == K::Int && b.kind == K::Int;
  const bool numbers = (a.kind == K::Int || a.kind == K::Flt) && (b.kind == K::Int || b.kind == K::Flt);
  if (!numbers) No();
  auto intNode = [&](const SX& x) { return SlotNode<K::Int>(x); };
  if constexpr (requires { Op::Int(0, 0); }) {
    if (ints) {
      if constexpr (requires { Op::ByConst(std::declval<const ops::TConstDivisor&>(), 0); }) {
        if (b.form == SX::Const && ops::TConstDivisor::Fits(b.c.i))
          return WithSlotForm<K::Int>(a, intNode, [&](auto fa) {
            return SX{K::Int, SX::Any, 0, {}, Make<SByConst<Op, decltype(fa)>>(fa, b.c.i)};
          }, false);
      }
      return WithSlotForm<K::Int>(a, intNode, [&](auto fa) {
        return WithSlotForm<K::Int>(b, intNode, [&](auto fb) {
          return SX{K::Int, SX::Any, 0, {}, Make<SBin<K::Int, Op, decltype(fa), decltype(fb)>>(fa, fb, &c)};
        }, true);
      }, false);
    }
  }
  if constexpr (requires { Op::Flt(0.0, 0.0); }) {
    const auto* x = static_cast<const SFlt*>(SlotFloat(a));
    const auto* y = static_cast<const SFlt*>(SlotFloat(b));
    return SX{K::Flt, SX::Any, 0, {}, Make<SBin<K::Flt, Op, FAny<K::Flt>, FAny<K::Flt>>>(FAny<K::Flt>{x}, FAny<K::Flt>{y}, &c)};
  }
  No();
}

template <ops::TCmpOp Op>
TLowerer::SX TLowerer::SlotCompare(const SX& a, const SX& b) {
  auto intNode = [&](const SX& x) { return SlotNode<K::Int>(x); };
  if (a.kind == K::Int && b.kind == K::Int)
    return WithSlotForm<K::Int>(a, intNode, [&](auto fa) {
      return WithSlotForm<K::Int>(b, intNode, [&](auto fb) {
        return SX{K::Bool, SX::Any, 0, {}, Make<SCmp<Op, decltype(fa), decltype(fb)>>(fa, fb)};
      }, true);
    }, false);
  if ((a.kind == K::Int || a.kind == K::Flt) && (b.kind == K::Int || b.kind == K::Flt)) {
    const auto* x = static_cast<const SFlt*>(SlotFloat(a));
    const auto* y = static_cast<const SFlt*>(SlotFloat(b));
    return SX{K::Bool, SX::Any, 0, {}, Make<SCmp<Op, FAny<K::Flt>, FAny<K::Flt>>>(FAny<K::Flt>{x}, FAny<K::Flt>{y})};
  }
  No();
}

TLowerer::SX TLowerer::SlotRoutineCall(TFuncExpr& c, TRoutineFunc& callee) {
  const size_t n = c.Args.size();
  if (!callee.Clean() || !callee.ResultItem || n != callee.Params.size() || n > kMaxSlots) No();
  K rk;
  if (!KindOfAt(callee.ResultType, rk) || rk == K::Str) No();
  // The pattern the checked call would choose for these arguments, for the engine's call.
  int32_t types[kMaxSlots], eff[kMaxSlots];
  auto* call = [&]() -> LNode* {
    switch (rk) {
      case K::Int: return Make<SCall<K::Int>>();
      case K::Flt: return Make<SCall<K::Flt>>();
      default: return Make<SCall<K::Bool>>();
    }
  }();
  auto fill = [&](auto* sc) {
    sc->src = &c;
    sc->fn = &callee;
    sc->n = uint8_t(n);
    for (size_t i = 0; i < n; ++i) {
      const SX a = SlotExpr(c.Args[i]);
      K pk;
      if (!KindOfAt(callee.Params[i].Type, pk) || pk != a.kind) No();
      sc->kinds[i] = a.kind;
      switch (a.kind) {
        case K::Int: sc->args[i] = SlotNode<K::Int>(a); break;
        case K::Flt: sc->args[i] = SlotNode<K::Flt>(a); break;
        default: sc->args[i] = SlotNode<K::Bool>(a); break;
      }
      TExpr* e = c.Args[i];
      types[i] = e->Kind == TExprKind::Const  ? V2AT(static_cast<TConstExpr*>(e)->Value)
                 : e->Kind == TExprKind::Var  ? (AtOf(a.kind) | atVAR)
                 : e->Kind == TExprKind::Func ? (static_cast<TFuncExpr*>(e)->ResType | atFUNC)
                                              : (No(), 0);
    }
    sc->pat = -1;
    for (size_t p = 0; p < callee.Patterns.size(); ++p)
      if (callee.Patterns[p]->Test(types, int(n), eff)) {
        sc->pat = int(p);
        break;
      }
    if (sc->pat < 0) No();
  };
  switch (rk) {
    case K::Int: fill(static_cast<SCall<K::Int>*>(call)); break;
    case K::Flt: fill(static_cast<SCall<K::Flt>*>(call)); break;
    default: fill(static_cast<SCall<K::Bool>*>(call)); break;
  }
  Use(&callee);
  return SX{rk, SX::Any, 0, {}, call};
}

TLowerer::SX TLowerer::SlotExpr(TExpr* e) {
  switch (e->Kind) {
    case TExprKind::Const: {
      const Variant& v = static_cast<TConstExpr*>(e)->Value;
      SX x{K::Int, SX::Const};
      switch (v.VType()) {
        case varInteger: x.c.i = v.RawInt(); return x;
        case varDouble: x.kind = K::Flt; x.c.d = v.RawDouble(); return x;
        case varBoolean: x.kind = K::Bool; x.c.b = v.RawBool(); return x;
        default: No();
      }
    }
    case TExprKind::Var: {
      TDataItem* item = static_cast<TVarExpr*>(e)->DataItem;
      for (size_t i = 0; i < routine_->Locals.size(); ++i)
        if (routine_->Locals[i] == item) return SX{slotKinds_[i], SX::Slot, uint8_t(i)};
      auto it = vars_.find(item);
      if (it == vars_.end() || !it->second.known || !it->second.entryDefined || it->second.array) No();
      switch (it->second.kind) {
        case K::Int: return SX{K::Int, SX::Any, 0, {}, Make<SGlobalRead<K::Int>>(&item->Value.Get())};
        case K::Flt: return SX{K::Flt, SX::Any, 0, {}, Make<SGlobalRead<K::Flt>>(&item->Value.Get())};
        case K::Bool: return SX{K::Bool, SX::Any, 0, {}, Make<SGlobalRead<K::Bool>>(&item->Value.Get())};
        default: No();
      }
    }
    case TExprKind::Func: break;
    default: No();
  }
  auto& c = *static_cast<TFuncExpr*>(e);
  TFunction* fn = c.Func;
  if (!fn || fn->Withdrawn) No();
  if (auto* r = dynamic_cast<TRoutineFunc*>(fn)) return SlotRoutineCall(c, *r);
  const size_t n = c.Args.size();
  const TBuiltinOp op = fn->BuiltinOp;
  if (n == 2 && OperatorKind(op) == TOpKind::Arithmetic) {
    const SX a = SlotExpr(c.Args[0]);
    const SX b = SlotExpr(c.Args[1]);
    switch (op) {
      case TBuiltinOp::Add: return SlotArith<ops::TAdd>(c, a, b);
      case TBuiltinOp::Sub: return SlotArith<ops::TSub>(c, a, b);
      case TBuiltinOp::Mul: return SlotArith<ops::TMul>(c, a, b);
      case TBuiltinOp::Divide: return SlotArith<ops::TDivide>(c, a, b);
      case TBuiltinOp::IntDiv: return SlotArith<ops::TIntDiv>(c, a, b);
      case TBuiltinOp::Mod: return SlotArith<ops::TMod>(c, a, b);
      default: No();
    }
  }
  if (n == 2 && OperatorKind(op) == TOpKind::Comparison) {
    const SX a = SlotExpr(c.Args[0]);
    const SX b = SlotExpr(c.Args[1]);
    switch (op) {
      case TBuiltinOp::Gt: return SlotCompare<ops::TCmpOp::Gt>(a, b);
      case TBuiltinOp::Lt: return SlotCompare<ops::TCmpOp::Lt>(a, b);
      case TBuiltinOp::Eq: return SlotCompare<ops::TCmpOp::Eq>(a, b);
      case TBuiltinOp::Ne: return SlotCompare<ops::TCmpOp::Ne>(a, b);
      case TBuiltinOp::Ge: return SlotCompare<ops::TCmpOp::Ge>(a, b);
      case TBuiltinOp::Le: return SlotCompare<ops::TCmpOp::Le>(a, b);
      default: No();
    }
  }
  if (n == 2 && (op == TBuiltinOp::And || op == TBuiltinOp::Or || op == TBuiltinOp::Xor)) {
    const auto* a = static_cast<const SBool*>(SlotNode<K::Bool>(SlotExpr(c.Args[0])));
    const auto* b = static_cast<const SBool*>(SlotNode<K::Bool>(SlotExpr(c.Args[1])));
    const LNode* l = op == TBuiltinOp::And  ? static_cast<const LNode*>(Make<SLogic<ops::TLogicOp::And>>(a, b))
                     : op == TBuiltinOp::Or ? static_cast<const LNode*>(Make<SLogic<ops::TLogicOp::Or>>(a, b))
                                         : static_cast<const LNode*>(Make<SLogic<ops::TLogicOp::Xor>>(a, b));
    return SX{K::Bool, SX::Any, 0, {}, l};
  }
  if (n == 1 && op == TBuiltinOp::Not)
    return SX{K::Bool, SX::Any, 0, {}, Make<SNot>(static_cast<const SBool*>(SlotNode<K::Bool>(SlotExpr(c.Args[0]))))};
  if (n == 1 && op == TBuiltinOp::Neg) {
    const SX a = SlotExpr(c.Args[0]);
    if (a.kind == K::Int) return SX{K::Int, SX::Any, 0, {}, Make<SNegInt>(static_cast<const SInt*>(SlotNode<K::Int>(a)), &c)};
    return SX{K::Flt, SX::Any, 0, {}, Make<SNegFlt>(static_cast<const SFlt*>(SlotNode<K::Flt>(a)))};
  }
  No();
}

const LNode* TLowerer::SlotStmt(TExpr* e) {
  if (e->Kind != TExprKind::Func) No();
  auto& c = *static_cast<TFuncExpr*>(e);
  TFunction* fn = c.Func;
  if (!fn || fn->Withdrawn) No();
  const size_t n = c.Args.size();
  switch (fn->BuiltinOp) {
    case TBuiltinOp::Block: {
      if (n == 1) return SlotStmt(c.Args[0]);
      auto* b = Make<SBlock>();
      for (TExpr* a : c.Args) b->body.push_back(static_cast<const SStmt*>(SlotStmt(a)));
      return b;
    }
    case TBuiltinOp::If:
    case TBuiltinOp::IfElse: {
      if (n < 1 || n > 3 || (fn->BuiltinOp == TBuiltinOp::If && n > 2)) No();
      const auto* cond = static_cast<const SBool*>(SlotNode<K::Bool>(SlotExpr(c.Args[0])));
      const auto* then = n >= 2 ? static_cast<const SStmt*>(SlotStmt(c.Args[1])) : nullptr;
      const auto* otherwise = n >= 3 ? static_cast<const SStmt*>(SlotStmt(c.Args[2])) : nullptr;
      return Make<SIf>(cond, then, otherwise);
    }
    case TBuiltinOp::Set: {
      if (n != 2 || c.Args[0]->Kind != TExprKind::Var) No();
      TDataItem* item = static_cast<TVarExpr*>(c.Args[0])->DataItem;
      size_t k = 0;
      while (k < routine_->Locals.size() && routine_->Locals[k] != item) ++k;
      if (k == routine_->Locals.size()) No();
      const SX x = SlotExpr(c.Args[1]);
      if (x.kind != slotKinds_[k]) No();
      const bool result = item == routine_->ResultItem;
      auto make = [&](auto kind) -> const LNode* {
        constexpr K Kd = decltype(kind)::value;
        auto node = [&](const SX& y) { return SlotNode<Kd>(y); };
        return WithSlotForm<Kd>(x, node, [&](auto f) -> const LNode* {
          if (result) return Make<SSet<Kd, decltype(f), true>>(uint8_t(k), f);
          return Make<SSet<Kd, decltype(f), false>>(uint8_t(k), f);
        }, true);
      };
      switch (x.kind) {
        case K::Int: return make(std::integral_constant<K, K::Int>{});
        case K::Flt: return make(std::integral_constant<K, K::Flt>{});
        default: return make(std::integral_constant<K, K::Bool>{});
      }
    }
    default:
      if (n == 0 && fn == scr_->GetFunction("EXIT")) return Make<SExit>();
      No();
  }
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
    for (size_t i = 0; i < call.args.size(); ++i) {
      natives = natives && call.args[i].kind != K::Str && i < kMaxSlots;
      if (i < kMaxSlots) kinds[i] = call.args[i].kind;
    }
  }
  K kinds[kMaxSlots]{};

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
    TSlot v[kMaxSlots];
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
    if constexpr (Kd != K::Str) {
      if (const TLowered* l = fn->LoweredNow(); l && l->slotRoot) return SlotCall<Kd>(fn, call.src, call.pat, kinds, v, n);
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
              r = std::move(res->Value.InPlace());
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
  [[gnu::noinline]] void EngineCall(const TSlot* v, Variant& r) const {
    Variant in[kMaxSlots];
    const Variant* vals[kMaxSlots];
    BoxSlots(kinds, v, argc, in, vals);
    fn->EvaluateFast(call.pat, TArgs(call.src->Args.data(), argc), vals, r);
  }

  [[gnu::noinline]] ValueOf<Kd> EvalValues() const {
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
  // A call whose result type is wider than the parameter's may bring another kind (a
  // float where an integer is declared): such a call is the engine's, whose body then
  // runs on the checked tree as the checked call's would.
  bool exact = call.args.size() == r.Params.size();
  for (size_t i = 0; exact && i < call.args.size(); ++i) {
    K pk;
    exact = KindOfAt(r.Params[i].Type, pk) && pk == call.args[i].kind;
  }
  if (!exact) return CallExpr(k, std::move(call));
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
