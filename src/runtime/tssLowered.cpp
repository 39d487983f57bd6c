// tssLowered.cpp - the lowered form of loops. When a loop node is entered and nothing
// watches the run, its subtree is lowered once into closures that know their operand
// kinds (integer, float, boolean, string) and read and write the variables' values in
// place; it runs with no pattern matching, type checks or Variant temporaries on the
// way. What it may assume is checked on entry: every variable it touches has the type
// it had (or, for one the loop defines before reading it, no value yet), no function it
// calls is withdrawn, no variable-change hook is set. Inside, only the engine's own
// operations and functions run: they change no type, no hook and no function table,
// so the assumptions hold to the end. Any shape it does not cover leaves the loop on
// the checked tree, decided before anything is evaluated.
//
// Each operation computes through the definitions the checked calls use (runtime/
// tssOps.h, the statements' steps in runtime/tssFastCalls.h, the functions' own
// EvaluateFast), and every error is positioned by the node the checked tree would have
// positioned it at, through that node's own handler.
#include "runtime/tssLowered.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>
#include <vector>

#include "engine/tssComp.h"
#include "platform/tssException.h"
#include "runtime/tssFastCalls.h"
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
[[noreturn, gnu::cold, gnu::noinline]] void FailAt(TFuncExpr* node) {
  node->Recover();
  throw;  // Recover returns only for a signal, which nothing lowered raises here
}
[[noreturn, gnu::cold, gnu::noinline]] void FailAt(TArrayExpr* el) { el->Reposition(); }
[[noreturn, gnu::cold, gnu::noinline]] void BadIndexAt(TArrayExpr* el, int32_t x, int d, int32_t h) {
  try {
    CheckIndex(x, d, h);
  } catch (...) {
    FailAt(el);
  }
  std::abort();  // CheckIndex raised: x is outside 0..h
}
[[noreturn, gnu::cold, gnu::noinline]] void StopAt(TFuncExpr* node) {
  try {
    throw EStop();
  } catch (...) {
    FailAt(node);
  }
}

TSS_HOT_INLINE void CheckIndexAt(TArrayExpr* el, int32_t x, int d, int32_t h) {
  if (x > h || x < 0) [[unlikely]] BadIndexAt(el, x, d, h);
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

struct OAdd {
  static int32_t Int(int32_t x, int32_t y) { return ops::AddInt(x, y); }
  static double Flt(double x, double y) { return ops::AddFloat(x, y); }
};
struct OSub {
  static int32_t Int(int32_t x, int32_t y) { return ops::SubInt(x, y); }
  static double Flt(double x, double y) { return ops::SubFloat(x, y); }
};
struct OMul {
  static int32_t Int(int32_t x, int32_t y) { return ops::MulInt(x, y); }
  static double Flt(double x, double y) { return ops::MulFloat(x, y); }
};
struct ODivide {
  static double Flt(double x, double y) { return ops::Divide(x, y); }
};
struct OIntDiv {
  static int32_t Int(int32_t x, int32_t y) { return ops::DivInt(x, y); }
};
struct OMod {
  static int32_t Int(int32_t x, int32_t y) { return ops::ModInt(x, y); }
};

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
    try {
      return O::Int(x, y);
    } catch (...) {
      FailAt(src);
    }
  }
};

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
template <bool IsMod, class A>
struct LIntByConst final : LInt {
  A a;
  ops::TConstDivisor d;
  LIntByConst(A x, int32_t divisor) : a(x), d(divisor) {}
  int32_t Eval() const override {
    const int32_t x = a.Get();
    return IsMod ? d.Mod(x) : d.Div(x);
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
struct LNot final : LBool {
  const LBool* a;
  explicit LNot(const LBool* x) : a(x) {}
  bool Eval() const override { return ops::Not(a->Eval()); }
};
struct LNegInt final : LInt {
  const LInt* a;
  TFuncExpr* src;
  LNegInt(const LInt* x, TFuncExpr* s) : a(x), src(s) {}
  int32_t Eval() const override {
    const int32_t x = a->Eval();
    try {
      return ops::NegInt(x);
    } catch (...) {
      FailAt(src);
    }
  }
};
// The float negation, as the value negation makes it: unchecked.
struct LNegFlt final : LFlt {
  const LFlt* a;
  explicit LNegFlt(const LFlt* x) : a(x) {}
  double Eval() const override { return -a->Eval(); }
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
    try {
      return ops::Join(x.RawStr(), y.RawStr(), scr->Limits.MaxStringLength);
    } catch (...) {
      FailAt(src);
    }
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
    try {
      const std::string_view l = x->RawStr(), r = y.RawStr();
      const size_t n = l.size() + r.size(), limit = scr->Limits.MaxStringLength;
      ops::CheckLength(n, limit);
      // The concatenation's result is a varString; only such a string grows in place.
      if (x->VType() == varString && x->AppendInPlace(r)) return;
      *x = Variant::Concat(l, r, varString, ops::GrowthRoom(n, limit));
    } catch (...) {
      FailAt(src);
    }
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
    try {
      return size_t(FlatOffset2(x0, h0, x1));
    } catch (...) {
      FailAt(el);
    }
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
          (d < dims && __builtin_mul_overflow(factor, h + 1, &factor))) [[unlikely]] {
        try {
          RaiseIntOverflow();
        } catch (...) {
          FailAt(el);
        }
      }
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
    item->Value = v.Get();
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
    item->Value = node.T::Eval();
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
    try {
      if constexpr (Kd == K::Int) *v = Op::Int(v->RawInt(), y);
      else *v = Op::Flt(v->RawDouble(), y);
    } catch (...) {
      FailAt(src);
    }
  }
};

struct LBlock final : LStmt {
  TTessera* scr;
  std::vector<const LStmt*> body;
  explicit LBlock(TTessera* s) : scr(s) {}
  void Exec() const override {
    for (const LStmt* s : body) {
      s->Exec();
      if (scr->PendingSignal != TSignal::None) [[unlikely]] return;
    }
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

// One loop round over lowered statements: RunRound's steps.
TSS_HOT_INLINE bool RoundOf(TTessera* scr, const std::vector<const LStmt*>& body) {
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
    Variant& v = item->Value;
    auto deopt = [&] {
      if constexpr (MayDeopt) return *deopt_;
      else return false;
    };
    // Checked (host code changed the assumptions in a round): the variable as the checked
    // FOR reads and sets it, its errors at the FOR.
    auto current = [&](int32_t& cur) {
      try {
        return ForInteger(var->Ref(), cur);
      } catch (...) {
        FailAt(node_);
      }
    };
    auto value = [&]() -> Variant {
      try {
        return var->Ref();
      } catch (...) {
        FailAt(node_);
      }
    };
    auto store = [&](const Variant& y) {
      try {
        var->SetValue(y);
      } catch (...) {
        FailAt(node_);
      }
    };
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
        [&] { return deopt() ? RunRound(scr, TArgs(node_->Args.data(), node_->Args.size()), 4) : RoundOf(scr, body); });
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
        try {
          x = v.AsBoolean();
        } catch (...) {
          FailAt(node_);
        }
      } else {
        x = cond->Eval();
      }
      return true;
    };
    auto attend = [&] {
      if (!deopt()) [[likely]] Attend(scr, stopAt);
      else if (once && body.empty()) Attend(scr, node_);
    };
    auto round = [&] { return deopt() ? RunRound(scr, TArgs(node_->Args.data(), node_->Args.size()), 1) : RoundOf(scr, body); };
    if constexpr (Repeat)
      RepeatSteps(c, attend, round);
    else
      WhileSteps(c, attend, round);
  }
};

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
  TSS_HOT_INLINE void Run(Variant& out) const {
    const size_t n = args.size();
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
      Variant* t = tmp + made;
      switch (a.kind) {
        case K::Int: new (t) Variant(static_cast<const LInt*>(a.e)->Eval()); break;
        case K::Flt: new (t) Variant(static_cast<const LFlt*>(a.e)->Eval()); break;
        case K::Bool: new (t) Variant(static_cast<const LBool*>(a.e)->Eval()); break;
        case K::Str: new (t) Variant(static_cast<const LStr*>(a.e)->Eval()); break;
      }
      ++made;
      vals[i] = t;
    }
    TTessera* scr = src->Script;
    try {
      fn->EvaluateFast(pat, TArgs(src->Args.data(), n), vals, out);
      if (scr->PendingSignal == TSignal::None) fn->CheckResult(out);
    } catch (...) {
      src->Recover();
    }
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
    if constexpr (Kd == K::Int) return r.AsInteger();
    else if constexpr (Kd == K::Flt) return r.AsFloat();
    else if constexpr (Kd == K::Bool) return r.AsBoolean();
    else return r;
  }
};

void LFor::CalledBounds(int32_t (&x)[3]) const {
  Variant b[3];
  for (int i = 0; i < 3; ++i) {
    if (bounds[i].call)
      bounds[i].call->Run(b[i]);
    else
      b[i] = bounds[i].e->Eval();
  }
  try {
    for (int i = 0; i < 3; ++i) x[i] = b[i].AsInteger();
  } catch (...) {
    FailAt(node_);
  }
}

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

// ---- the lowered loop and what it assumed --------------------------------------

// The exact value kinds the closures read in place.
bool KindOfValue(const Variant& v, K& k) {
  switch (v.VType()) {
    case varInteger: k = K::Int; return true;
    case varDouble: k = K::Flt; return true;
    case varBoolean: k = K::Bool; return true;
    case varString: case varOleStr: k = K::Str; return true;
    default: return false;
  }
}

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
  };
  std::vector<std::unique_ptr<LNode>> nodes;
  const LStmt* root = nullptr;
  std::vector<TAssumption> assumed;
  std::vector<TFunction*> calls;
  bool deopt = false;
  uint64_t changes = 0;  // the thread's change count when the assumptions last held

  // entry: the loop is about to start, and a variable it defines may have no value yet.
  // In a run, a variable that has lost its value to host code no longer holds what the
  // closures assumed: the checked tree then reports it undefined where it is read.
  bool Holds(const TTessera* scr, bool entry) const {
    if (scr->OnVarChange) return false;
    for (const TFunction* f : calls)
      if (f->Withdrawn) return false;
    for (const TAssumption& a : assumed) {
      const TDataItem* item = a.item;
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

void LChecked::Exec() const {
  // Clean: nothing that wants to see a call has turned up since the loop was entered or
  // the last host call was looked after (below), and the closures change none of it.
  Variant ignored;
  EvalCallNode(node_, ignored, true);
  if (*deopt) return;
  if (!Unwatched(scr)) [[unlikely]] {
    *deopt = true;
    return;
  }
  // Whatever host code changed that the closures rely on went through a setter that
  // counted it; only then are the assumptions looked at again.
  const uint64_t now = RunChanges();
  if (now != prog->changes) [[unlikely]] {
    if (prog->Holds(scr, false))
      prog->changes = now;
    else
      *deopt = true;
  }
}

namespace {

// ---- lowering ------------------------------------------------------------------

struct TCannotLower {};
[[noreturn]] void No() { throw TCannotLower(); }

enum class TForm : uint8_t { Const, Var, Any };

// A lowered expression: its kind, and either its storage in place (constants and
// variables) or its closure.
struct LExpr {
  K kind;
  TForm form;
  const Variant* in = nullptr;
  const LNode* node = nullptr;
};

bool KindOfAt(int32_t at, K& k) {
  switch (at) {
    case atINTEGER: k = K::Int; return true;
    case atFLOAT: k = K::Flt; return true;
    case atBOOLEAN: k = K::Bool; return true;
    case atSTRING: k = K::Str; return true;
    default: return false;
  }
}

class TLowerer {
 public:
  explicit TLowerer(TTessera* scr) : scr_(scr), out_(std::make_unique<TLowered>()) {}

  std::unique_ptr<TLowered> Lower(TFuncExpr& loop) {
    root_ = &loop;
    out_->root = Stmt(&loop);
    // A variable whose kind the loop never fixed is neither read nor written by closures.
    for (auto& [item, v] : vars_)
      if (v.known) out_->assumed.push_back({item, v.kind, !v.entryDefined, v.array ? v.dims : 0});
    return std::move(out_);
  }

 private:
  struct TVarInfo {
    bool entryDefined = false;
    bool known = false;  // kind fixed (defined on entry, or assigned once)
    bool array = false;
    int dims = 0;
    K kind = K::Int;
  };

  template <class T, class... A>
  T* Make(A&&... a) {
    auto p = std::make_unique<T>(std::forward<A>(a)...);
    T* raw = p.get();
    out_->nodes.push_back(std::move(p));
    return raw;
  }

  // ---- variables

  TVarInfo& Info(TDataItem* item) {
    if (poisoned_.count(item)) No();
    auto it = vars_.find(item);
    if (it != vars_.end()) return it->second;
    TVarInfo v;
    if (item->Undefined()) {
      if (!item->PlainVariable || item->DataType != (atVAR | atVOID)) No();
    } else if (item->DataType & atARRAY) {
      v.array = true;
      v.dims = item->Value.DimCount();
      if (!item->Value.IsArray() || v.dims < 1 || !KindOfAt(item->DataType & atValueMask, v.kind)) No();
      v.entryDefined = v.known = true;
    } else {
      if (!KindOfValue(item->Value, v.kind) || (item->DataType & atValueMask) != AtOf(v.kind)) No();
      v.entryDefined = v.known = true;
    }
    return vars_.emplace(item, v).first->second;
  }

  bool Defined(TDataItem* item, const TVarInfo& v) const {
    if (v.entryDefined) return true;
    for (TDataItem* d : defined_)
      if (d == item) return true;
    return false;
  }

  // The argument type the checked call would see for a node, at this point of the run.
  int32_t ArgType(TExpr* e) {
    switch (e->Kind) {
      case TExprKind::Const: return V2AT(static_cast<TConstExpr*>(e)->Value);
      case TExprKind::Var: {
        TDataItem* item = static_cast<TVarExpr*>(e)->DataItem;
        TVarInfo& v = Info(item);
        if (v.array) return (AtOf(v.kind) | atARRAY | atVAR);
        return Defined(item, v) ? (AtOf(v.kind) | atVAR) : (atVOID | atVAR);
      }
      case TExprKind::Array: {
        TVarInfo& v = Info(static_cast<TVarExpr*>(e)->DataItem);
        if (!v.array) No();
        return AtOf(v.kind) | atARRAY | atVAR;
      }
      case TExprKind::Func: return static_cast<TFuncExpr*>(e)->ResType | atFUNC;
      default: No();
    }
  }

  // The pattern the checked call would choose, with its effective types.
  int Pattern(TFuncExpr& c, std::vector<int32_t>& effective) {
    TFunction* fn = c.Func;
    if (!fn || fn->Withdrawn) No();
    const size_t n = c.Args.size();
    std::vector<int32_t> types(n);
    for (size_t i = 0; i < n; ++i) types[i] = ArgType(c.Args[i]);
    effective.assign(n ? n : 1, 0);
    for (size_t p = 0; p < fn->Patterns.size(); ++p)
      if (fn->Patterns[p]->Test(types.data(), int(n), effective.data())) {
        Use(fn);
        return int(p);
      }
    No();
  }

  void Use(TFunction* fn) {
    for (TFunction* f : out_->calls)
      if (f == fn) return;
    out_->calls.push_back(fn);
  }

  // ---- expressions

  LExpr Expr(TExpr* e) {
    switch (e->Kind) {
      case TExprKind::Const: {
        const Variant& v = static_cast<TConstExpr*>(e)->Value;
        K k;
        if (!KindOfValue(v, k)) No();
        return {k, TForm::Const, &v, nullptr};
      }
      case TExprKind::Var: {
        TDataItem* item = static_cast<TVarExpr*>(e)->DataItem;
        TVarInfo& v = Info(item);
        if (v.array || !Defined(item, v)) No();
        return {v.kind, TForm::Var, &item->Value, nullptr};
      }
      case TExprKind::Array: return Element(static_cast<TArrayExpr*>(e));
      case TExprKind::Func: return Call(*static_cast<TFuncExpr*>(e));
      default: No();
    }
  }

  template <K Kd>
  const NodeOf<Kd>* Node(const LExpr& x) {
    if (x.kind != Kd) No();
    if (x.form == TForm::Any) return static_cast<const NodeOf<Kd>*>(x.node);
    if (x.form == TForm::Var) return Make<LVarRead<Kd>>(x.in);
    return Make<LConstRead<Kd>>(Read<Kd>(*x.in));
  }

  template <K Kd>
  const NodeOf<Kd>* NodeExpr(TExpr* e) {
    return Node<Kd>(Expr(e));
  }

  // f(form) with x in its operand form of kind Kd.
  template <K Kd, class F>
  auto WithForm(const LExpr& x, F&& f) {
    if (x.kind != Kd) No();
    if (x.form == TForm::Const) return f(Const<Kd>{Read<Kd>(*x.in)});
    if (x.form == TForm::Var) return f(Var<Kd>{x.in});
    return f(Any<Kd>{static_cast<const NodeOf<Kd>*>(x.node)});
  }

  template <class F>
  auto StrForm(const LExpr& x, F&& f) {
    if (x.kind != K::Str) No();
    if (x.form != TForm::Any) return f(SIn{x.in});
    return f(SAny{static_cast<const LStr*>(x.node)});
  }

  // A number as a float operand, converted as the checked arithmetic converts it.
  template <class F>
  auto WithFloatForm(const LExpr& x, F&& f) {
    if (x.kind == K::Flt) return WithForm<K::Flt>(x, f);
    if (x.kind != K::Int) No();
    if (x.form == TForm::Const) return f(Const<K::Flt>{double(x.in->RawInt())});
    if (x.form == TForm::Var) return f(IntVarAsFlt{x.in});
    return f(Any<K::Flt>{Make<LIntAsFlt>(static_cast<const LInt*>(x.node))});
  }

  static LExpr AnyOf(K k, const LNode* n) { return {k, TForm::Any, nullptr, n}; }

  // The arithmetic node of a call c of op on a and b, handed by value to sink(kind,
  // node): an expression makes it a closure, an assignment embeds it.
  template <class Sink>
  auto ArithK(TFuncExpr& c, TFastOp op, const LExpr& a, const LExpr& b, Sink&& sink) {
    const bool ints = a.kind == K::Int && b.kind == K::Int;
    const bool numbers = (a.kind == K::Int || a.kind == K::Flt) && (b.kind == K::Int || b.kind == K::Flt);
    if (!numbers) No();
    constexpr std::integral_constant<K, K::Int> kInt{};
    constexpr std::integral_constant<K, K::Flt> kFlt{};
    auto intOp = [&](auto o) {
      using O = decltype(o);
      return WithForm<K::Int>(a, [&](auto fa) {
        return WithForm<K::Int>(b, [&](auto fb) { return sink(kInt, LBin<K::Int, O, decltype(fa), decltype(fb)>(fa, fb, &c)); });
      });
    };
    auto fltOp = [&](auto o) {
      using O = decltype(o);
      return WithFloatForm(a, [&](auto fa) {
        return WithFloatForm(b, [&](auto fb) { return sink(kFlt, LBin<K::Flt, O, decltype(fa), decltype(fb)>(fa, fb, &c)); });
      });
    };
    switch (op) {
      case TFastOp::Add: return ints ? intOp(OAdd{}) : fltOp(OAdd{});
      case TFastOp::Sub: return ints ? intOp(OSub{}) : fltOp(OSub{});
      case TFastOp::Mul: return ints ? intOp(OMul{}) : fltOp(OMul{});
      case TFastOp::Divide: return fltOp(ODivide{});
      case TFastOp::IntDiv:
      case TFastOp::Mod:
        if (!ints) No();
        if (b.form == TForm::Const && ops::TConstDivisor::Fits(b.in->RawInt())) {
          const int32_t d = b.in->RawInt();
          return WithForm<K::Int>(a, [&](auto fa) {
            if (op == TFastOp::Mod) return sink(kInt, LIntByConst<true, decltype(fa)>(fa, d));
            return sink(kInt, LIntByConst<false, decltype(fa)>(fa, d));
          });
        }
        return op == TFastOp::Mod ? intOp(OMod{}) : intOp(OIntDiv{});
      default: No();
    }
  }

  LExpr Arith(TFuncExpr& c, TFastOp op, const LExpr& a, const LExpr& b) {
    return ArithK(c, op, a, b, [&](auto kind, auto node) -> LExpr {
      return AnyOf(decltype(kind)::value, Make<decltype(node)>(std::move(node)));
    });
  }

  template <ops::TCmpOp Op>
  const LNode* Compare(const LExpr& a, const LExpr& b) {
    if (a.kind == K::Int && b.kind == K::Int)
      return WithForm<K::Int>(a, [&](auto fa) {
        return WithForm<K::Int>(b, [&](auto fb) -> const LNode* { return Make<LCmp<Op, decltype(fa), decltype(fb)>>(fa, fb); });
      });
    if ((a.kind == K::Int || a.kind == K::Flt) && (b.kind == K::Int || b.kind == K::Flt))
      return WithFloatForm(a, [&](auto fa) {
        return WithFloatForm(b, [&](auto fb) -> const LNode* { return Make<LCmp<Op, decltype(fa), decltype(fb)>>(fa, fb); });
      });
    if (a.kind == K::Str && b.kind == K::Str) return Make<LCmpValues<Op, K::Str>>(Node<K::Str>(a), Node<K::Str>(b));
    if (a.kind == K::Bool && b.kind == K::Bool) return Make<LCmpValues<Op, K::Bool>>(Node<K::Bool>(a), Node<K::Bool>(b));
    No();
  }

  LExpr Call(TFuncExpr& c) {
    std::vector<int32_t> eff;
    const int pat = Pattern(c, eff);
    const TFastOp op = c.Func->FastOp;
    const size_t n = c.Args.size();
    if (n == 2 && op >= TFastOp::Add && op <= TFastOp::Le) {
      const LExpr a = Expr(c.Args[0]);
      const LExpr b = Expr(c.Args[1]);
      if (op == TFastOp::Add && a.kind == K::Str && b.kind == K::Str)
        return AnyOf(K::Str, StrForm(a, [&](auto fa) {
          return StrForm(b, [&](auto fb) -> const LNode* { return Make<LConcat<decltype(fa), decltype(fb)>>(fa, fb, &c); });
        }));
      switch (op) {
        case TFastOp::Gt: return AnyOf(K::Bool, Compare<ops::TCmpOp::Gt>(a, b));
        case TFastOp::Lt: return AnyOf(K::Bool, Compare<ops::TCmpOp::Lt>(a, b));
        case TFastOp::Eq: return AnyOf(K::Bool, Compare<ops::TCmpOp::Eq>(a, b));
        case TFastOp::Ne: return AnyOf(K::Bool, Compare<ops::TCmpOp::Ne>(a, b));
        case TFastOp::Ge: return AnyOf(K::Bool, Compare<ops::TCmpOp::Ge>(a, b));
        case TFastOp::Le: return AnyOf(K::Bool, Compare<ops::TCmpOp::Le>(a, b));
        default: return Arith(c, op, a, b);
      }
    }
    if (n == 2 && (op == TFastOp::And || op == TFastOp::Or || op == TFastOp::Xor)) {
      const LBool* a = NodeExpr<K::Bool>(c.Args[0]);
      const LBool* b = NodeExpr<K::Bool>(c.Args[1]);
      if (op == TFastOp::And) return AnyOf(K::Bool, Make<LLogic<ops::TLogicOp::And>>(a, b));
      if (op == TFastOp::Or) return AnyOf(K::Bool, Make<LLogic<ops::TLogicOp::Or>>(a, b));
      return AnyOf(K::Bool, Make<LLogic<ops::TLogicOp::Xor>>(a, b));
    }
    if (n == 1 && op == TFastOp::Not) return AnyOf(K::Bool, Make<LNot>(NodeExpr<K::Bool>(c.Args[0])));
    if (n == 1 && op == TFastOp::Neg) {
      const LExpr a = Expr(c.Args[0]);
      if (a.kind == K::Int) return AnyOf(K::Int, Make<LNegInt>(Node<K::Int>(a), &c));
      return AnyOf(K::Flt, Make<LNegFlt>(Node<K::Flt>(a)));
    }
    K k;
    if (!KindOfAt(c.Func->ResultType, k)) No();
    TCall call = Generic(c, pat, eff);
    switch (k) {
      case K::Int: return AnyOf(k, Make<LCallExpr<K::Int>>(std::move(call)));
      case K::Flt: return AnyOf(k, Make<LCallExpr<K::Flt>>(std::move(call)));
      case K::Bool: return AnyOf(k, Make<LCallExpr<K::Bool>>(std::move(call)));
      default: return AnyOf(k, Make<LCallExpr<K::Str>>(std::move(call)));
    }
  }

  TCall Generic(TFuncExpr& c, int pat, const std::vector<int32_t>& eff) {
    if (!c.Func->RunsNoHostCode || c.Args.size() > kMaxCallArgs) No();
    TCall call{&c, c.Func, pat, {}};
    for (size_t i = 0; i < c.Args.size(); ++i) {
      if (eff[i] & (atVAR | atFUNC)) No();
      const LExpr a = Expr(c.Args[i]);
      call.args.push_back({a.kind, a.form == TForm::Any ? nullptr : a.in, a.node});
    }
    return call;
  }

  template <class F>
  auto WithIndex1(TExpr* e, F&& f) {
    // i + n and i - n, the common index shapes, computed inline.
    if (e->Kind == TExprKind::Func) {
      auto& c = *static_cast<TFuncExpr*>(e);
      const TFastOp op = c.Func->FastOp;
      if ((op == TFastOp::Add || op == TFastOp::Sub) && c.Args.size() == 2 && c.Args[0]->Kind == TExprKind::Var &&
          (c.Args[1]->Kind == TExprKind::Var || c.Args[1]->Kind == TExprKind::Const)) {
        std::vector<int32_t> eff;
        Pattern(c, eff);
        const LExpr a = Expr(c.Args[0]);
        const LExpr b = Expr(c.Args[1]);
        if (a.kind == K::Int && b.kind == K::Int) {
          auto with = [&](auto o) {
            using O = decltype(o);
            if (b.form == TForm::Var) return f(TIndex1<VarOp<O, Var<K::Int>>>{{a.in, Var<K::Int>{b.in}, &c}});
            return f(TIndex1<VarOp<O, Const<K::Int>>>{{a.in, Const<K::Int>{b.in->RawInt()}, &c}});
          };
          return op == TFastOp::Add ? with(OAdd{}) : with(OSub{});
        }
      }
    }
    const LExpr x = Expr(e);
    return WithForm<K::Int>(x, [&](auto i0) { return f(TIndex1<decltype(i0)>{i0}); });
  }

  template <class F>
  auto WithIndex(TArrayExpr* el, F&& f) {
    const size_t n = el->Indices.size();
    if (n == 1) return WithIndex1(el->Indices[0], f);
    if (n == 2) {
      const LExpr x0 = Expr(el->Indices[0]);
      const LExpr x1 = Expr(el->Indices[1]);
      return WithForm<K::Int>(x0, [&](auto i0) {
        return WithForm<K::Int>(x1, [&](auto i1) { return f(TIndex2<decltype(i0), decltype(i1)>{i0, i1}); });
      });
    }
    TIndexN ix;
    for (TExpr* e : el->Indices) ix.ix.push_back(NodeExpr<K::Int>(e));
    return f(std::move(ix));
  }

  const TVarInfo& ArrayInfo(TArrayExpr* el) {
    const TVarInfo& v = Info(el->DataItem);
    if (!v.array || size_t(v.dims) != el->Indices.size()) No();
    return v;
  }

  LExpr Element(TArrayExpr* el) {
    const TVarInfo& v = ArrayInfo(el);
    const Variant* arr = &el->DataItem->Value;
    auto make = [&](auto kind) {
      constexpr K Kd = decltype(kind)::value;
      return WithIndex(el, [&](auto ix) -> const LNode* { return Make<LElem<Kd, decltype(ix)>>(arr, el, std::move(ix)); });
    };
    switch (v.kind) {
      case K::Int: return AnyOf(K::Int, make(std::integral_constant<K, K::Int>{}));
      case K::Flt: return AnyOf(K::Flt, make(std::integral_constant<K, K::Flt>{}));
      case K::Bool: return AnyOf(K::Bool, make(std::integral_constant<K, K::Bool>{}));
      default: return AnyOf(K::Str, make(std::integral_constant<K, K::Str>{}));
    }
  }

  // ---- statements

  // A statement in its lowered form, or, where that cannot be, on the checked tree.
  const LStmt* Stmt(TExpr* e) {
    if (e->Kind != TExprKind::Func) No();
    auto* c = static_cast<TFuncExpr*>(e);
    const size_t mark = defined_.size();
    LStmt* s;
    try {
      s = const_cast<LStmt*>(StmtOf(e));
    } catch (const TCannotLower&) {
      if (c == root_) throw;
      defined_.resize(mark);
      Poison(e);
      ++islands_;
      auto* k = Make<LChecked>();
      k->scr = scr_;
      k->prog = out_.get();
      k->deopt = &out_->deopt;
      s = k;
    }
    s->node_ = c;
    s->deopt_ = &out_->deopt;
    return s;
  }

  // A checked statement may give the variables it names that have no value yet a value
  // of any kind: no closure may read or write them after it. A node of the host's own
  // kind could name any variable.
  void Poison(TExpr* e) {
    switch (e->Kind) {
      case TExprKind::Const: return;
      case TExprKind::Var:
      case TExprKind::Array: {
        TDataItem* item = static_cast<TVarExpr*>(e)->DataItem;
        auto it = vars_.find(item);
        if (it != vars_.end() ? !Defined(item, it->second) : item->Undefined()) poisoned_.insert(item);
        if (e->Kind == TExprKind::Array)
          for (TExpr* x : static_cast<TArrayExpr*>(e)->Indices) Poison(x);
        return;
      }
      case TExprKind::Func:
        for (TExpr* a : static_cast<TFuncExpr*>(e)->Args) Poison(a);
        return;
      default: No();
    }
  }

  const LStmt* StmtOf(TExpr* e) {
    TFuncExpr& c = *static_cast<TFuncExpr*>(e);
    std::vector<int32_t> eff;
    const int pat = Pattern(c, eff);
    const size_t n = c.Args.size();
    switch (c.Func->FastOp) {
      case TFastOp::Set: return Set(c);
      case TFastOp::Block: {
        auto* b = Make<LBlock>(scr_);
        Body(c, 0, b->body);
        return b;
      }
      case TFastOp::If:
      case TFastOp::IfElse: {
        if (n < 1) No();
        const LBool* cond = NodeExpr<K::Bool>(c.Args[0]);
        const LStmt* then = n >= 2 ? Branch(c.Args[1]) : nullptr;
        const LStmt* otherwise = n >= 3 ? Branch(c.Args[2]) : nullptr;
        if (n > 3 || (c.Func->FastOp == TFastOp::If && n > 2)) No();
        return Make<LIf>(cond, then, otherwise);
      }
      case TFastOp::For: return For(c);
      case TFastOp::Inc:
      case TFastOp::Dec: return Inc(c, pat);
      case TFastOp::While: return While<false>(c, pat);
      case TFastOp::Repeat: return While<true>(c, pat);
      default: return Make<LCallStmt>(Generic(c, pat, eff));
    }
  }

  // A branch of IF or ELSE: what it defines is not defined after it.
  const LStmt* Branch(TExpr* e) {
    const size_t mark = defined_.size();
    const LStmt* s = Stmt(e);
    defined_.resize(mark);
    return s;
  }

  void Define(TDataItem* item, K kind) {
    TVarInfo& v = Info(item);
    if (v.array || !item->PlainVariable) No();
    if (v.known && v.kind != kind) No();  // the checked assignment raises the mismatch
    v.kind = kind;
    v.known = true;
    if (!Defined(item, v)) defined_.push_back(item);
  }

  const LStmt* Set(TFuncExpr& c) {
    if (c.Args.size() != 2) No();
    TExpr* target = c.Args[0];
    if (const LStmt* a = Append(target, c.Args[1])) return a;
    if (target->Kind == TExprKind::Var && c.Args[1]->Kind == TExprKind::Func) {
      auto& v = *static_cast<TFuncExpr*>(c.Args[1]);
      const TFastOp op = v.Func->FastOp;
      if (v.Args.size() == 2 && op >= TFastOp::Add && op <= TFastOp::Mod) {
        std::vector<int32_t> eff;
        Pattern(v, eff);
        const LExpr a = Expr(v.Args[0]);
        const LExpr b = Expr(v.Args[1]);
        TDataItem* item = static_cast<TVarExpr*>(target)->DataItem;
        if (a.kind == K::Str) {
          if (op != TFastOp::Add) No();
          const LNode* joined = StrForm(a, [&](auto fa) {
            return StrForm(b, [&](auto fb) -> const LNode* { return Make<LConcat<decltype(fa), decltype(fb)>>(fa, fb, &v); });
          });
          Define(item, K::Str);
          return Make<LSetVar<K::Str, Any<K::Str>>>(item, Any<K::Str>{static_cast<const LStr*>(joined)});
        }
        return ArithK(v, op, a, b, [&](auto kind, auto node) -> const LStmt* {
          constexpr K Kd = decltype(kind)::value;
          Define(item, Kd);
          return Make<LSetKnown<Kd, decltype(node)>>(item, std::move(node));
        });
      }
    }
    const LExpr x = Expr(c.Args[1]);
    if (target->Kind == TExprKind::Var) {
      TDataItem* item = static_cast<TVarExpr*>(target)->DataItem;
      Define(item, x.kind);
      auto make = [&](auto kind) {
        constexpr K Kd = decltype(kind)::value;
        return WithForm<Kd>(x, [&](auto f) -> const LStmt* { return Make<LSetVar<Kd, decltype(f)>>(item, f); });
      };
      switch (x.kind) {
        case K::Int: return make(std::integral_constant<K, K::Int>{});
        case K::Flt: return make(std::integral_constant<K, K::Flt>{});
        case K::Bool: return make(std::integral_constant<K, K::Bool>{});
        default: return make(std::integral_constant<K, K::Str>{});
      }
    }
    if (target->Kind != TExprKind::Array) No();
    auto* el = static_cast<TArrayExpr*>(target);
    const TVarInfo& v = ArrayInfo(el);
    if (v.kind != x.kind || !el->DataItem->PlainVariable) No();
    Variant* arr = &el->DataItem->Value;
    auto make = [&](auto kind) {
      constexpr K Kd = decltype(kind)::value;
      return WithForm<Kd>(x, [&](auto f) {
        return WithIndex(el, [&](auto ix) -> const LStmt* {
          return Make<LSetElem<Kd, decltype(f), decltype(ix)>>(arr, el, f, std::move(ix));
        });
      });
    };
    switch (x.kind) {
      case K::Int: return make(std::integral_constant<K, K::Int>{});
      case K::Flt: return make(std::integral_constant<K, K::Flt>{});
      case K::Bool: return make(std::integral_constant<K, K::Bool>{});
      default: return make(std::integral_constant<K, K::Str>{});
    }
  }

  const LStmt* Inc(TFuncExpr& c, int pat) {
    if (c.Args.empty() || c.Args.size() > 2 || c.Args[0]->Kind != TExprKind::Var) No();
    TDataItem* item = static_cast<TVarExpr*>(c.Args[0])->DataItem;
    const LExpr var = Expr(c.Args[0]);  // defined, not an array
    if (!item->PlainVariable) No();
    static const Variant kOne(int32_t(1));
    const LExpr by = pat == 0 ? LExpr{K::Int, TForm::Const, &kOne, nullptr} : Expr(c.Args[1]);
    const bool dec = c.Func->FastOp == TFastOp::Dec;
    Variant* v = &item->Value;
    if (var.kind == K::Int) {
      if (by.kind != K::Int) No();  // a float sum would not fit the variable
      return WithForm<K::Int>(by, [&](auto f) -> const LStmt* {
        if (dec) return Make<LIncVar<K::Int, OSub, decltype(f)>>(v, f, &c);
        return Make<LIncVar<K::Int, OAdd, decltype(f)>>(v, f, &c);
      });
    }
    if (var.kind != K::Flt) No();
    return WithFloatForm(by, [&](auto f) -> const LStmt* {
      if (dec) return Make<LIncVar<K::Flt, OSub, decltype(f)>>(v, f, &c);
      return Make<LIncVar<K::Flt, OAdd, decltype(f)>>(v, f, &c);
    });
  }

  // A round of one BEGIN block runs the block's statements as its own: the steps after
  // each (a pending signal ends the block, then the round takes it) are the same.
  static void Flatten(std::vector<const LStmt*>& body) {
    if (body.size() != 1) return;
    if (auto* b = dynamic_cast<const LBlock*>(body[0])) {
      std::vector<const LStmt*> inner = b->body;
      body = std::move(inner);
    }
  }

  // x := x + y with x a string variable, or null for another shape.
  const LStmt* Append(TExpr* target, TExpr* value) {
    if (target->Kind != TExprKind::Var || value->Kind != TExprKind::Func) return nullptr;
    auto& v = *static_cast<TFuncExpr*>(value);
    TDataItem* item = static_cast<TVarExpr*>(target)->DataItem;
    if (v.Func->FastOp != TFastOp::Add || v.Args.size() != 2 || v.Args[0]->Kind != TExprKind::Var ||
        static_cast<TVarExpr*>(v.Args[0])->DataItem != item)
      return nullptr;
    const LExpr a = Expr(v.Args[0]);
    if (a.kind != K::Str || !item->PlainVariable) return nullptr;
    std::vector<int32_t> eff;
    Pattern(v, eff);
    const LExpr b = Expr(v.Args[1]);
    if (b.kind != K::Str) No();
    return StrForm(b, [&](auto fb) -> const LStmt* { return Make<LAppend<decltype(fb)>>(&item->Value, fb, &v); });
  }

  // The round's statements, and the call at which the checked tree would see a stop
  // request first in a round (the loop itself when no call runs in it).
  void Body(TFuncExpr& c, size_t first, std::vector<const LStmt*>& body) {
    bool after = false;  // a checked statement came before in this list
    for (size_t i = first; i < c.Args.size(); ++i) {
      const int islands = islands_;
      const LStmt* s = Stmt(c.Args[i]);
      if (after) {
        auto* g = Make<LGuard>(s);
        g->node_ = static_cast<TFuncExpr*>(c.Args[i]);
        g->deopt_ = &out_->deopt;
        s = g;
      }
      body.push_back(s);
      after = after || islands_ != islands;
    }
  }

  const LStmt* For(TFuncExpr& c) {
    if (c.Args.size() < 4 || c.Args[0]->Kind != TExprKind::Var) No();
    TDataItem* item = static_cast<TVarExpr*>(c.Args[0])->DataItem;
    auto* f = Make<LFor>();
    f->scr = scr_;
    f->var = static_cast<TVarExpr*>(c.Args[0]);
    f->item = item;
    for (int i = 0; i < 3; ++i) {
      const LInt* e = NodeExpr<K::Int>(c.Args[size_t(i) + 1]);
      f->bounds[i].e = e;
      if (auto* call = dynamic_cast<const LCallExpr<K::Int>*>(e)) {
        f->bounds[i].call = &call->call;
        f->calledBounds = true;
      }
    }
    Define(item, K::Int);
    const size_t mark = defined_.size();
    const int islands = islands_;
    Body(c, 4, f->body);
    Flatten(f->body);
    f->mayDeopt = islands_ != islands;
    defined_.resize(mark);
    f->stopAt = c.Args.size() > 4 ? static_cast<TFuncExpr*>(c.Args[4]) : &c;
    return f;
  }

  template <bool Repeat>
  const LStmt* While(TFuncExpr& c, int pat) {
    if (c.Args.empty()) No();
    auto* w = Make<LWhile<Repeat>>();
    w->scr = scr_;
    w->once = pat != 0;
    w->condNode = c.Args[0];
    const size_t mark = defined_.size();
    const int islands = islands_;
    if (Repeat) {
      Body(c, 1, w->body);
      Flatten(w->body);
      w->cond = NodeExpr<K::Bool>(c.Args[0]);
    } else {
      w->cond = NodeExpr<K::Bool>(c.Args[0]);
      Body(c, 1, w->body);
      Flatten(w->body);
    }
    w->mayDeopt = islands_ != islands;
    defined_.resize(mark);
    TExpr* first = nullptr;
    if (Repeat)
      first = c.Args.size() > 1 ? c.Args[1] : (w->once ? nullptr : c.Args[0]);
    else
      first = !w->once ? c.Args[0] : (c.Args.size() > 1 ? c.Args[1] : nullptr);
    w->stopAt = first ? static_cast<TFuncExpr*>(first) : &c;
    return w;
  }

  TTessera* scr_;
  TFuncExpr* root_ = nullptr;
  int islands_ = 0;  // checked statements made so far
  std::unordered_set<TDataItem*> poisoned_;
  std::unique_ptr<TLowered> out_;
  std::unordered_map<TDataItem*, TVarInfo> vars_;
  std::vector<TDataItem*> defined_;  // defined by the loop so far, on the path being lowered
};

// Lowerings a node may try before it stays on the checked path for good: types settle
// after a variable's first value, so a loop that keeps failing will not lower.
constexpr uint8_t kMaxLowerings = 4;

}  // namespace

void FreeLowered(TLowered* program) noexcept { delete program; }

bool LoopOp(TFastOp op) { return op == TFastOp::For || op == TFastOp::While || op == TFastOp::Repeat; }

bool RunLowered(TFuncExpr& n, Variant& out) {
  TTessera* scr = n.Script;
  TLowered* l = n.Lowered;
  if (!l || !l->Holds(scr, true)) [[unlikely]] {
    FreeLowered(n.Lowered);
    n.Lowered = l = nullptr;
    if (!scr->OnVarChange && n.LowerTries < kMaxLowerings) {
      ++n.LowerTries;
      try {
        l = n.Lowered = TLowerer(scr).Lower(n).release();
      } catch (const TCannotLower&) {
      }
    }
    if (!l) {
      TFuncExpr::TFastFn f = SelectSpecialised(n);
      if (n.LowerTries >= kMaxLowerings) n.Fast = f;
      return f ? f(n, out) : false;
    }
  }
  out.Clear();
  l->deopt = false;
  l->changes = RunChanges();
  l->root->Exec();
  return true;
}

}  // namespace tss::detail
