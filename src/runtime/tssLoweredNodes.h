// tssLoweredNodes.h - the closures of the lowered form: typed nodes over the variables'
// storage, one class per operation and operand kind, and TLowered, a loop's lowered form
// with what it assumed. Made by the lowerer (tssLowerer.h), run by tssLowered.cpp.
// Internal: not installed.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "engine/tssEngine.h"
#include "platform/tssException.h"
#include "runtime/tssSteps.h"
#include "runtime/tssOps.h"

namespace tss::detail {

// ---- closures ------------------------------------------------------------------

enum class K : uint8_t { Bool, Int, Flt, Str };

struct LNode {
  virtual ~LNode() = default;
};
struct LInt : LNode { virtual int32_t Eval() const = 0; };
struct LFlt : LNode { virtual double Eval() const = 0; };
struct LBool : LNode { virtual bool Eval() const = 0; };
struct LStr : LNode { virtual Variant Eval() const = 0; };
struct LStmt : LNode {
  virtual void Exec() const = 0;
  // Set by the lowering: the statement's node, and the loop's flag that host code run by a
  // checked statement changed what the closures rely on. From then on, to the end of this
  // run of the loop, everything runs as the checked tree runs it: the statements that
  // follow a checked one in its list test the flag (LGuard), and the loops around it run
  // their further rounds on the checked tree; no other statement ever needs to test it.
  TFuncExpr* node_ = nullptr;
  const bool* deopt_ = nullptr;
};

struct LGuard final : LStmt {
  const LStmt* inner;
  explicit LGuard(const LStmt* s) : inner(s) {}
  void Exec() const override {
    if (*deopt_) [[unlikely]]
      ::tss::detail::Exec(node_);
    else
      inner->Exec();
  }
};

template <K Kd> struct KindOf;
template <> struct KindOf<K::Int> { using Node = LInt; using Value = int32_t; static constexpr int32_t At = atINTEGER; };
template <> struct KindOf<K::Flt> { using Node = LFlt; using Value = double; static constexpr int32_t At = atFLOAT; };
template <> struct KindOf<K::Bool> { using Node = LBool; using Value = bool; static constexpr int32_t At = atBOOLEAN; };
template <> struct KindOf<K::Str> { using Node = LStr; using Value = Variant; static constexpr int32_t At = atSTRING; };
template <K Kd> using NodeOf = typename KindOf<Kd>::Node;
template <K Kd> using ValueOf = typename KindOf<Kd>::Value;

// A variable's value of a known kind, read in place.
template <K Kd>
TSS_HOT_INLINE ValueOf<Kd> Read(const Variant& v) {
  if constexpr (Kd == K::Int) return v.RawInt();
  else if constexpr (Kd == K::Flt) return v.RawDouble();
  else if constexpr (Kd == K::Bool) return v.RawBool();
  else return v;
}

// Operand forms, so that the common leaves are read inline by the operation.
template <K Kd> struct Const { ValueOf<Kd> c; TSS_HOT_INLINE ValueOf<Kd> Get() const { return c; } };
template <K Kd> struct Var { const Variant* v; TSS_HOT_INLINE ValueOf<Kd> Get() const { return Read<Kd>(*v); } };
template <K Kd> struct Any { const NodeOf<Kd>* e; TSS_HOT_INLINE ValueOf<Kd> Get() const { return e->Eval(); } };
// An integer variable where a float is wanted: the value the float conversion gives it.
struct IntVarAsFlt { const Variant* v; TSS_HOT_INLINE double Get() const { return double(v->RawInt()); } };

// Errors: re-raised through the handler of the node the checked tree raises them in.
[[noreturn, gnu::cold, gnu::noinline]] void FailAt(TFuncExpr* node);
[[noreturn, gnu::cold, gnu::noinline]] void FailAt(TArrayExpr* el);
[[noreturn, gnu::cold, gnu::noinline]] void BadIndexAt(TArrayExpr* el, int32_t x, int d, int32_t h);
[[noreturn, gnu::cold, gnu::noinline]] void StopAt(TFuncExpr* node);

TSS_HOT_INLINE void CheckIndexAt(TArrayExpr* el, int32_t x, int d, int32_t h) {
  if (x > h || x < 0) [[unlikely]] BadIndexAt(el, x, d, h);
}

// f(), its errors positioned at node: the one handler through which every closure
// raises, so that an error's position is the node's as the checked tree gives it.
template <class Node, class F>
TSS_HOT_INLINE decltype(auto) At(Node* node, F&& f) {
  try {
    return f();
  } catch (...) {
    FailAt(node);
  }
}

// A stop request or termination is seen once per loop round, before it; the checked
// tree sees it at the round's first call, so it is raised there.
TSS_HOT_INLINE void Attend(const TTessera* scr, TFuncExpr* at) {
  if (StopWanted(scr)) [[unlikely]] StopAt(at);
}

// ---- leaves and conversions ----------------------------------------------------

template <K Kd>
struct LVarRead final : NodeOf<Kd> {
  const Variant* v;
  explicit LVarRead(const Variant* p) : v(p) {}
  ValueOf<Kd> Eval() const override { return Read<Kd>(*v); }
};
template <K Kd>
struct LConstRead final : NodeOf<Kd> {
  ValueOf<Kd> c;
  explicit LConstRead(ValueOf<Kd> x) : c(x) {}
  ValueOf<Kd> Eval() const override { return c; }
};
struct LIntAsFlt final : LFlt {
  const LInt* e;
  explicit LIntAsFlt(const LInt* x) : e(x) {}
  double Eval() const override { return double(e->Eval()); }
};

// ---- operators -----------------------------------------------------------------

// The operators compute through their kernels (ops::TAdd...: tssOps.h), Op below.

// An integer variable plus or minus a variable or constant, as an index: errors at
// the operator's node.
template <class O, class B>
struct VarOp {
  const Variant* a;
  B b;
  TFuncExpr* src;
  TSS_HOT_INLINE int32_t Get() const {
    const int32_t x = a->RawInt();
    const int32_t y = b.Get();
    return At(src, [&] { return O::Int(x, y); });
  }
};

// A binary operator's kernel on two numbers of one kind, its errors at the operator's
// node: the step of the slot frames' closures. LBin below writes the same step, and its
// own handler, in its body: through this helper or At, GCC lays out the lowered loops'
// hot closures worse (0.6% more instructions per round of sieve and matrix).
template <K Kd, class Op>
TSS_HOT_INLINE ValueOf<Kd> BinaryAt(ValueOf<Kd> x, ValueOf<Kd> y, TFuncExpr* src) {
  return At(src, [&] {
    if constexpr (Kd == K::Int) return Op::Int(x, y);
    else return Op::Flt(x, y);
  });
}

// A binary operator on numbers of one kind: the operation's own definition, its errors
// at the operator's node.
template <K Kd, class Op, class A, class B>
struct LBin final : NodeOf<Kd> {
  A a;
  B b;
  TFuncExpr* src;
  LBin(A x, B y, TFuncExpr* s) : a(x), b(y), src(s) {}
  ValueOf<Kd> Eval() const override {
    const ValueOf<Kd> x = a.Get();
    const ValueOf<Kd> y = b.Get();
    try {
      if constexpr (Kd == K::Int) return Op::Int(x, y);
      else return Op::Flt(x, y);
    } catch (...) {
      FailAt(src);
    }
  }
};

// div and mod by a constant that no division by zero or overflow can come from.
template <class Op, class A>
struct LIntByConst final : LInt {
  A a;
  ops::TConstDivisor d;
  LIntByConst(A x, int32_t divisor) : a(x), d(divisor) {}
  int32_t Eval() const override {
    const int32_t x = a.Get();
    return Op::ByConst(d, x);
  }
};

template <ops::TCmpOp Op, class A, class B>
struct LCmp final : LBool {
  A a;
  B b;
  LCmp(A x, B y) : a(x), b(y) {}
  bool Eval() const override {
    const auto x = a.Get();
    const auto y = b.Get();
    return ops::Holds<Op>(ops::Order(x, y));
  }
};

// Strings and booleans compare as the value comparison compares them.
template <ops::TCmpOp Op, K Kd>
struct LCmpValues final : LBool {
  const NodeOf<Kd>* a;
  const NodeOf<Kd>* b;
  LCmpValues(const NodeOf<Kd>* x, const NodeOf<Kd>* y) : a(x), b(y) {}
  bool Eval() const override {
    const Variant x(a->Eval());
    const Variant y(b->Eval());
    return ops::Holds<Op>(VarCompare(x, y));
  }
};

template <ops::TLogicOp Op>
struct LLogic final : LBool {
  const LBool* a;
  const LBool* b;
  LLogic(const LBool* x, const LBool* y) : a(x), b(y) {}
  bool Eval() const override {
    const bool x = a->Eval();
    const bool y = b->Eval();
    return ops::Logic<Op>(x, y);
  }
};
// The unary operators are plain classes, not templates of their kernel: a class every
// file sees keeps the compiler from guessing the one target of a float or boolean
// closure's call in the files that instantiate few of them (a guess that costs the
// element stores of computed values a test each).
struct LNot final : LBool {
  const LBool* a;
  explicit LNot(const LBool* x) : a(x) {}
  bool Eval() const override { return ops::TNot::Bool(a->Eval()); }
};
struct LNegInt final : LInt {
  const LInt* a;
  TFuncExpr* src;
  LNegInt(const LInt* x, TFuncExpr* s) : a(x), src(s) {}
  int32_t Eval() const override {
    const int32_t x = a->Eval();
    return At(src, [&] { return ops::TNeg::Int(x); });
  }
};
struct LNegFlt final : LFlt {
  const LFlt* a;
  explicit LNegFlt(const LFlt* x) : a(x) {}
  double Eval() const override { return ops::TNeg::Flt(a->Eval()); }
};

// String operands without a copy: constants and variables are read in place (nothing
// a concatenation evaluates can change a variable), computed ones into tmp.
struct SIn {
  const Variant* v;
  TSS_HOT_INLINE const Variant& Ref(Variant&) const { return *v; }
};
struct SAny {
  const LStr* e;
  TSS_HOT_INLINE const Variant& Ref(Variant& tmp) const {
    tmp = e->Eval();
    return tmp;
  }
};

template <class A, class B>
struct LConcat final : LStr {
  A a;
  B b;
  TFuncExpr* src;
  const TTessera* scr;
  LConcat(A x, B y, TFuncExpr* s) : a(x), b(y), src(s), scr(s->Script) {}
  Variant Eval() const override {
    Variant ta, tb;
    const Variant& x = a.Ref(ta);
    const Variant& y = b.Ref(tb);
    return At(src, [&] { return Join(x.RawStr(), y.RawStr(), scr->Limits.MaxStringLength); });
  }
};

// x := x + y on a string variable: the concatenation's result, made by appending to x's
// own storage where it alone holds it and has the room, else as a new string with room
// to grow, so that a string built up in a loop is not copied whole on every round.
template <class B>
struct LAppend final : LStmt {
  Variant* x;
  B b;
  TFuncExpr* src;  // the + node
  const TTessera* scr;
  LAppend(Variant* v, B y, TFuncExpr* s) : x(v), b(y), src(s), scr(s->Script) {}
  void Exec() const override {
    Variant tb;
    const Variant& y = b.Ref(tb);
    At(src, [&] {
      const std::string_view l = x->RawStr(), r = y.RawStr();
      const size_t n = l.size() + r.size(), limit = scr->Limits.MaxStringLength;
      CheckLength(n, limit);
      // The concatenation's result is a varString; only such a string grows in place.
      if (x->VType() == varString && x->AppendInPlace(r)) return;
      *x = Variant::Concat(l, r, varString, GrowthRoom(n, limit));
    });
  }
};

// ---- array elements ------------------------------------------------------------

template <K Kd>
TSS_HOT_INLINE ValueOf<Kd> Load(const ArrRep* rep, size_t k) {
  if constexpr (Kd == K::Int) return rep->ints[k];
  else if constexpr (Kd == K::Flt) return rep->dbls[k];
  else if constexpr (Kd == K::Bool) return rep->bools[k] != 0;
  else return rep->strs[k];
}

// As the checked element store makes it (a string converted to the element kind).
template <K Kd>
TSS_HOT_INLINE void Store(Variant& arr, size_t k, ValueOf<Kd>&& v) {
  if constexpr (Kd == K::Str) {
    arr.SetElement(k, v);
  } else {
    ArrRep* rep = arr.MutableArrayRep();
    if constexpr (Kd == K::Int) rep->ints[k] = v;
    else if constexpr (Kd == K::Flt) rep->dbls[k] = v;
    else rep->bools[k] = v ? 1 : 0;
  }
}

// The offset of an element, its bounds read and its indices evaluated in the checked
// order; the array cannot change meanwhile (no index runs host code).
template <class I0>
struct TIndex1 {
  I0 i0;
  TSS_HOT_INLINE size_t Offset(const Variant& arr, TArrayExpr* el) const {
    const int32_t h = arr.ArrayRep()->highs[0];
    const int32_t x = i0.Get();
    CheckIndexAt(el, x, 1, h);
    return size_t(x);
  }
};
template <class I0, class I1>
struct TIndex2 {
  I0 i0;
  I1 i1;
  TSS_HOT_INLINE size_t Offset(const Variant& arr, TArrayExpr* el) const {
    const ArrRep* rep = arr.ArrayRep();
    const int32_t h0 = rep->highs[0];
    const int32_t x0 = i0.Get();
    CheckIndexAt(el, x0, 1, h0);
    const int32_t h1 = rep->highs[1];
    const int32_t x1 = i1.Get();
    CheckIndexAt(el, x1, 2, h1);
    return At(el, [&] { return size_t(FlatOffset2(x0, h0, x1)); });
  }
};
struct TIndexN {
  std::vector<const LInt*> ix;
  size_t Offset(const Variant& arr, TArrayExpr* el) const {
    const ArrRep* rep = arr.ArrayRep();
    int32_t offset = 0, factor = 1;
    const int dims = int(ix.size());
    for (int d = 1; d <= dims; ++d) {
      const int32_t h = rep->highs[size_t(d - 1)];
      const int32_t x = ix[size_t(d - 1)]->Eval();
      CheckIndexAt(el, x, d, h);
      int32_t step;
      if (__builtin_mul_overflow(factor, x, &step) || __builtin_add_overflow(offset, step, &offset) ||
          (d < dims && __builtin_mul_overflow(factor, h + 1, &factor))) [[unlikely]]
        At(el, [] { RaiseIntOverflow(); });
    }
    return size_t(offset);
  }
};

template <K Kd, class Ix>
struct LElem final : NodeOf<Kd> {
  const Variant* arr;
  TArrayExpr* el;
  Ix ix;
  LElem(const Variant* a, TArrayExpr* e, Ix i) : arr(a), el(e), ix(std::move(i)) {}
  ValueOf<Kd> Eval() const override {
    const size_t k = ix.Offset(*arr, el);
    return Load<Kd>(arr->ArrayRep(), k);
  }
};

// ---- statements ----------------------------------------------------------------

// An assignment to a plain variable: the value as the checked assignment stores it; a
// variable the loop defines takes its type with its first value.
template <K Kd, class V>
struct LSetVar final : LStmt {
  TDataItem* item;
  V v;
  LSetVar(TDataItem* i, V x) : item(i), v(std::move(x)) {}
  void Exec() const override {
    item->Value.InPlace() = v.Get();
    item->DataType = KindOf<Kd>::At | atVAR;
  }
};

// The same with the value's closure embedded, its evaluation a direct call.
template <K Kd, class T>
struct LSetKnown final : LStmt {
  TDataItem* item;
  T node;
  LSetKnown(TDataItem* i, T&& n) : item(i), node(std::move(n)) {}
  void Exec() const override {
    item->Value.InPlace() = node.T::Eval();
    item->DataType = KindOf<Kd>::At | atVAR;
  }
};

// An assignment to an element: the value first, then the indices, as the checked
// assignment takes them.
template <K Kd, class V, class Ix>
struct LSetElem final : LStmt {
  Variant* arr;
  TArrayExpr* el;
  V v;
  Ix ix;
  LSetElem(Variant* a, TArrayExpr* e, V x, Ix i) : arr(a), el(e), v(std::move(x)), ix(std::move(i)) {}
  void Exec() const override {
    ValueOf<Kd> x = v.Get();
    const size_t k = ix.Offset(*arr, el);
    Store<Kd>(*arr, k, std::move(x));
  }
};

// inc and dec of a plain variable: the value arithmetic's sum or difference, stored
// as the assignment stores it; errors at the call.
template <K Kd, class Op, class By>
struct LIncVar final : LStmt {
  Variant* v;
  By by;
  TFuncExpr* src;
  LIncVar(Variant* x, By b, TFuncExpr* s) : v(x), by(b), src(s) {}
  void Exec() const override {
    const auto y = by.Get();
    At(src, [&] {
      if constexpr (Kd == K::Int) *v = Op::Int(v->RawInt(), y);
      else *v = Op::Flt(v->RawDouble(), y);
    });
  }
};

// signals: a statement of the body makes a call, which may leave a break, continue or
// exit pending; without one, none can, and nothing is tested between the statements.
struct LBlock final : LStmt {
  TTessera* scr;
  std::vector<const LStmt*> body;
  bool signals = true;
  explicit LBlock(TTessera* s) : scr(s) {}
  void Exec() const override {
    if (!signals) {
      for (const LStmt* s : body) s->Exec();
      return;
    }
    for (const LStmt* s : body) {
      s->Exec();
      if (scr->PendingSignal != TSignal::None) [[unlikely]] return;
    }
  }
};

// A block of two statements that make no call (the common branch of an IF): the two
// in turn, with no list to walk.
struct LPair final : LStmt {
  const LStmt* first;
  const LStmt* second;
  LPair(const LStmt* a, const LStmt* b) : first(a), second(b) {}
  void Exec() const override {
    first->Exec();
    second->Exec();
  }
};

struct LIf final : LStmt {
  const LBool* cond;
  const LStmt* then;
  const LStmt* otherwise;
  LIf(const LBool* c, const LStmt* t, const LStmt* o) : cond(c), then(t), otherwise(o) {}
  void Exec() const override {
    if (const LStmt* s = cond->Eval() ? then : otherwise) s->Exec();
  }
};

// One loop round over lowered statements: RunRound's steps (none between statements
// that make no call: see LBlock).
TSS_HOT_INLINE bool RoundOf(TTessera* scr, const std::vector<const LStmt*>& body, bool signals) {
  if (!signals) {
    for (const LStmt* s : body) s->Exec();
    return true;
  }
  for (const LStmt* s : body) {
    s->Exec();
    const TRoundStep step = AfterStatement(scr);
    if (step != TRoundStep::Next) [[unlikely]] return step == TRoundStep::EndRound;
  }
  return true;
}

struct TCall;

// A FOR bound: its closure, or for a call of a function, the call itself, whose value is
// converted only once all three bounds are evaluated, as the checked FOR converts them.
struct TForBound {
  const LInt* e = nullptr;
  const TCall* call = nullptr;
};

struct LFor final : LStmt {
  TTessera* scr;
  TVarExpr* var;
  TDataItem* item;
  TForBound bounds[3];  // start, end, step
  bool calledBounds = false;  // a bound is a call
  TFuncExpr* stopAt;
  std::vector<const LStmt*> body;
  bool mayDeopt = false;  // a checked statement in the body may set the flag
  bool signals = true;    // as LBlock's
  void Exec() const override { mayDeopt ? Run<true>() : Run<false>(); }

  [[gnu::noinline]] void CalledBounds(int32_t (&x)[3]) const;

  // MayDeopt: the flag is tested; without it every test below folds away.
  template <bool MayDeopt>
  void Run() const {
    int32_t x[3];
    if (calledBounds) [[unlikely]] {
      CalledBounds(x);
    } else {
      for (int i = 0; i < 3; ++i) x[i] = bounds[i].e->Eval();
    }
    Variant& v = item->Value.InPlace();
    auto deopt = [&] {
      if constexpr (MayDeopt) return *deopt_;
      else return false;
    };
    // Checked (host code changed the assumptions in a round): the variable as the checked
    // FOR reads and sets it, its errors at the FOR.
    auto current = [&](int32_t& cur) { return At(node_, [&] { return ForInteger(var->Ref(), cur); }); };
    auto value = [&]() -> Variant { return At(node_, [&]() -> Variant { return var->Ref(); }); };
    auto store = [&](const Variant& y) { At(node_, [&] { var->SetValue(y); }); };
    ForSteps(
        x[0], x[1], x[2],
        [&](int32_t& cur) {
          if (deopt()) [[unlikely]] return current(cur);
          cur = v.RawInt();
          return true;
        },
        [&](int32_t y, int32_t& cur) {
          if (deopt()) [[unlikely]] {
            store(Variant(y));
            return current(cur);
          }
          v = y;
          item->DataType = atINTEGER | atVAR;
          cur = y;
          return true;
        },
        value, store,
        [&] {
          if (!deopt()) [[likely]] Attend(scr, stopAt);
          else if (body.empty()) Attend(scr, node_);
        },
        [&] { return deopt() ? RunRound(scr, TArgs(node_->Args.data(), node_->Args.size()), 4) : RoundOf(scr, body, signals); });
  }
};

// WHILE and REPEAT; a condition that is no call is the value the loop was entered with.
template <bool Repeat>
struct LWhile final : LStmt {
  TTessera* scr;
  const LBool* cond;
  TExpr* condNode;
  bool once;  // cond is evaluated once, on entry
  TFuncExpr* stopAt;
  std::vector<const LStmt*> body;
  bool mayDeopt = false;
  bool signals = true;  // as LBlock's
  void Exec() const override { mayDeopt ? Run<true>() : Run<false>(); }

  template <bool MayDeopt>
  void Run() const {
    auto deopt = [&] {
      if constexpr (MayDeopt) return *deopt_;
      else return false;
    };
    bool fixed = false;
    if (once) fixed = cond->Eval();
    auto c = [&](bool& x) {
      if (once) {
        x = fixed;
      } else if (deopt()) [[unlikely]] {
        // The checked loop's condition: a signal raised in it ends the loop pending.
        Variant v;
        EvalArgument(condNode, v);
        if (scr->PendingSignal != TSignal::None) return false;
        x = At(node_, [&] { return v.AsBoolean(); });
      } else {
        x = cond->Eval();
      }
      return true;
    };
    auto attend = [&] {
      if (!deopt()) [[likely]] Attend(scr, stopAt);
      else if (once && body.empty()) Attend(scr, node_);
    };
    auto round = [&] { return deopt() ? RunRound(scr, TArgs(node_->Args.data(), node_->Args.size()), 1) : RoundOf(scr, body, signals); };
    if constexpr (Repeat)
      RepeatSteps(c, attend, round);
    else
      WhileSteps(c, attend, round);
  }
};

// A closure's value of kind k as a Variant, and a call's Variant result as a value of
// kind Kd (its kind checked by the call's result check).
inline Variant Boxed(K k, const LNode* e) {
  switch (k) {
    case K::Int: return Variant(static_cast<const LInt*>(e)->Eval());
    case K::Flt: return Variant(static_cast<const LFlt*>(e)->Eval());
    case K::Bool: return Variant(static_cast<const LBool*>(e)->Eval());
    default: return static_cast<const LStr*>(e)->Eval();
  }
}
template <K Kd>
TSS_HOT_INLINE ValueOf<Kd> Unboxed(Variant& r) {
  if constexpr (Kd == K::Int) return r.AsInteger();
  else if constexpr (Kd == K::Flt) return r.AsFloat();
  else if constexpr (Kd == K::Bool) return r.AsBoolean();
  else return std::move(r);
}

// A call of one of the engine's own functions on values: the function's own evaluation
// with the values computed here, its result checked as the checked call checks it.
struct TCallArg {
  K kind;
  const Variant* in = nullptr;  // constants and variables: in place
  const LNode* e = nullptr;
};
constexpr size_t kMaxCallArgs = 16;

struct TCall {
  TFuncExpr* src;
  TFunction* fn;
  int pat;
  std::vector<TCallArg> args;
  bool inPlace = false;  // no argument is computed: each is in place or its node
  TSS_HOT_INLINE void Run(Variant& out) const {
    const size_t n = args.size();
    if (inPlace) {
      const Variant* vals[kMaxCallArgs];
      for (size_t i = 0; i < n; ++i) vals[i] = args[i].in;
      return Finish(vals, out);
    }
    // Temporaries only for the computed arguments: constants and variables go in place.
    alignas(Variant) unsigned char store[kMaxCallArgs * sizeof(Variant)];
    auto* tmp = reinterpret_cast<Variant*>(store);
    const Variant* vals[kMaxCallArgs];
    size_t made = 0;
    // Released however the call ends, an argument's error included.
    struct TRelease {
      Variant* tmp;
      size_t& made;
      ~TRelease() {
        for (size_t i = 0; i < made; ++i) tmp[i].~Variant();
      }
    } release{tmp, made};
    for (size_t i = 0; i < n; ++i) {
      const TCallArg& a = args[i];
      if (a.in) {
        vals[i] = a.in;
        continue;
      }
      if (!a.e) [[unlikely]] {  // a parameter that takes the argument's node (var, lazy)
        vals[i] = nullptr;
        continue;
      }
      Variant* t = new (tmp + made) Variant(Boxed(a.kind, a.e));
      ++made;
      vals[i] = t;
    }
    Finish(vals, out);
  }
  TSS_HOT_INLINE void Finish(const Variant* const* vals, Variant& out) const {
    TTessera* scr = src->Script;
    try {
      fn->EvaluateFast(pat, TArgs(src->Args.data(), src->Args.size()), vals, out);
      if (scr->PendingSignal == TSignal::None) fn->CheckResult(out);
    } catch (...) {
      src->Recover();
    }
  }
  // Marks a call whose arguments are all in place or nodes.
  void Settle() {
    inPlace = true;
    for (const TCallArg& a : args)
      if (!a.in && a.e) inPlace = false;
  }
};

struct LCallStmt final : LStmt {
  TCall call;
  explicit LCallStmt(TCall c) : call(std::move(c)) {}
  void Exec() const override {
    Variant ignored;
    call.Run(ignored);
  }
};

template <K Kd>
struct LCallExpr final : NodeOf<Kd> {
  TCall call;
  explicit LCallExpr(TCall c) : call(std::move(c)) {}
  ValueOf<Kd> Eval() const override {
    Variant r;
    call.Run(r);
    return Unboxed<Kd>(r);
  }
};


// The message pump, served as n calls' ends serve it on the checked tree, when one was
// set while host code ran (none is while a lowered form runs).
[[gnu::cold, gnu::noinline]] void PumpAfterHostCode(const TTessera* scr, unsigned n);
TSS_HOT_INLINE void ServePump(const TTessera* scr, unsigned n) {
  if (!scr->Blocking && gApplication.HasProcessMessages()) [[unlikely]] PumpAfterHostCode(scr, n);
}

// A host call as the checked call makes it once its pattern is chosen: its stop check
// first (a host call may take long), and the message pump its end serves.
TSS_HOT_INLINE void RunHostCall(const TCall& call, const TTessera* scr, Variant& out) {
  Attend(scr, call.src);
  call.Run(out);
  ServePump(scr, 1);
}

// A call of a function that may run host code inside v := ... (TLowerer::SetHost): the
// call as the checked tree makes it once its pattern is chosen, its stop check first,
// its value of the declared kind.
template <K Kd>
struct LHostValue final : NodeOf<Kd> {
  TCall call;
  TTessera* scr = nullptr;
  explicit LHostValue(TCall c) : call(std::move(c)) {}
  ValueOf<Kd> Eval() const override {
    Variant r;
    RunHostCall(call, scr, r);
    return Unboxed<Kd>(r);
  }
};

// v := a value computed with a host call (LHostValue): stored in place while host code
// changed nothing the closures rely on, else as the checked assignment stores it; then
// what the host code changed is looked at again as after a checked statement. pumps:
// the ends of the calls around the host call and of the assignment.
struct LSetHost final : LStmt {
  TDataItem* item;
  TVarExpr* var;
  K kind;
  const LNode* value;
  uint8_t pumps;
  TTessera* scr;
  TLowered* prog;
  bool* deopt;
  void Exec() const override;
};

// A call of a float function that computes through a kernel (TFloatKernelFunc): the
// kernel on the number, its errors at the call.
template <class A>
struct LKernelCall final : LFlt {
  A a;
  double (*kernel)(double);
  TFuncExpr* src;
  LKernelCall(A x, double (*k)(double), TFuncExpr* s) : a(x), kernel(k), src(s) {}
  double Eval() const override {
    const double x = a.Get();
    return At(src, [&] { return kernel(x); });
  }
};

// A statement the closures do not cover (a host function's call, a whole array, ...): it
// runs on the checked tree, and afterwards what its host code may have changed is
// looked at again; if anything wants to see the calls now (a stop request, a debug
// handler) or an assumption no longer holds, the rest of the loop's run is checked.
struct LChecked final : LStmt {
  TTessera* scr;
  TLowered* prog;
  bool* deopt;
  void Exec() const override;
};

// A call statement of a host function (or of a script routine that may run host code):
// the call as the checked tree makes it once its pattern is chosen, with the arguments
// computed by closures, then what the host code may have changed is looked at again as
// after a checked statement.
struct LHostCall final : LStmt {
  TCall call;
  TTessera* scr;
  TLowered* prog;
  bool* deopt;
  explicit LHostCall(TCall c) : call(std::move(c)) {}
  void Exec() const override;
};

// ---- the lowered loop and what it assumed --------------------------------------

// The exact value kinds the closures read in place.
bool KindOfValue(const Variant& v, K& k);

constexpr int32_t AtOf(K k) {
  switch (k) {
    case K::Int: return atINTEGER;
    case K::Flt: return atFLOAT;
    case K::Bool: return atBOOLEAN;
    default: return atSTRING;
  }
}

struct TLowered {
  struct TAssumption {
    TDataItem* item;
    K kind;
    bool defines;  // no value on entry: the loop gives it its first before reading it
    int dims;      // arrays: their dimension count
    // A value no closure reads (an object handed to a host function in place): its exact
    // type and variant kind, so that the call's pattern stays the one chosen; 0 otherwise.
    int32_t type = 0;
    uint16_t vtype = 0;
  };
  std::vector<std::unique_ptr<LNode>> nodes;
  const LStmt* root = nullptr;
  std::vector<TAssumption> assumed;
  std::vector<TFunction*> calls;
  // A routine's body: the same body over a frame of plain slots instead of the routine's
  // data items, when its locals are all numbers or booleans and it is a function; else
  // null. resultSlot: Result's place in the frame.
  const LNode* slotRoot = nullptr;
  uint8_t slotCount = 0;
  uint8_t resultSlot = 0;
  bool deopt = false;
  uint64_t changes = 0;  // the thread's change count when the assumptions last held
  // Runs of this form under way: a routine's body or a loop in it entered again by a
  // call made inside it. Such a run keeps the outer run's flag and count aside, and the
  // form is not rebuilt under it.
  uint32_t active = 0;

  // entry: the loop is about to start, and a variable it defines may have no value yet.
  // In a run, a variable that has lost its value to host code no longer holds what the
  // closures assumed: the checked tree then reports it undefined where it is read.
  bool Holds(const TTessera* scr, bool entry) const {
    if (scr->OnVarChange) return false;
    for (const TFunction* f : calls)
      if (f->Withdrawn) return false;
    for (const TAssumption& a : assumed) {
      const TDataItem* item = a.item;
      if (a.type) {
        if (item->DataType != a.type || item->Value.VType() != a.vtype) return false;
        continue;
      }
      if (a.dims) {
        if (item->DataType != (AtOf(a.kind) | atARRAY | atVAR) || item->Value.DimCount() != a.dims) return false;
        continue;
      }
      if (entry && a.defines && item->DataType == (atVOID | atVAR)) continue;
      K k;
      if ((item->DataType & (atBasicMask | atARRAY)) != AtOf(a.kind) || !KindOfValue(item->Value, k) || k != a.kind)
        return false;
    }
    return true;
  }
};

}  // namespace tss::detail
