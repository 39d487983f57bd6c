// tssLowerer.h - the lowering of a loop's subtree into the closures of tssLoweredNodes.h:
// what each variable holds on entry and on the way, the pattern each call would choose,
// and the shapes covered. Its members are spread over tssLowered*.cpp by what they
// instantiate (arithmetic, comparisons and calls, element reads, assignments, element
// stores), so that no one file compiles every closure. Internal: not installed.
#pragma once
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/tssLoweredNodes.h"
#include "runtime/tssRoutine.h"

namespace tss::detail {

// ---- lowering ------------------------------------------------------------------

struct TCannotLower {};
[[noreturn]] inline void No() { throw TCannotLower(); }

// The deepest subtree (TExpr::Depth) that is lowered. The lowering and the closures
// recurse once per level, with frames larger than the checked tree's; deeper nesting
// (up to the compiler's limit) runs checked, whose depth is bounded for small stacks.
constexpr uint16_t kMaxLoweredDepth = 128;

enum class TForm : uint8_t { Const, Var, Any };

// A lowered expression: its kind, and either its storage in place (constants and
// variables) or its closure.
struct LExpr {
  K kind;
  TForm form;
  const Variant* in = nullptr;
  const LNode* node = nullptr;
};

inline bool KindOfAt(int32_t at, K& k) {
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
      if (v.known) out_->assumed.push_back({item, v.kind, !v.entryDefined, v.array ? v.dims : 0, v.type, v.vtype});
    return std::move(out_);
  }

  // A script routine's body, whole: its parameters hold values of their declared kinds
  // and its other locals none when it starts, and it defines no variable of the script.
  // Nothing in it runs on the checked tree: a statement the closures do not cover makes
  // the routine unlowerable. What it assumes is about the script's variables only; the
  // call sets up its own.
  std::unique_ptr<TLowered> LowerRoutine(TRoutineFunc& r) {
    if (!r.Body || r.Body->Depth > kMaxLoweredDepth) No();
    routine_ = &r;
    for (size_t i = 0; i < r.Locals.size(); ++i) {
      TVarInfo v;
      if (i < r.Params.size()) {
        if (!KindOfAt(r.Params[i].Type, v.kind)) No();
        v.entryDefined = v.known = true;
      }
      vars_.emplace(r.Locals[i], v);
    }
    root_ = r.Body;
    out_->root = Stmt(r.Body);
    // A body of one statement needs no block around it: what the block does after its
    // last statement, the call does.
    if (auto* b = dynamic_cast<const LBlock*>(out_->root); b && b->body.size() == 1) out_->root = b->body[0];
    for (auto& [item, v] : vars_)
      if (v.known && !IsLocal(item)) out_->assumed.push_back({item, v.kind, !v.entryDefined, v.array ? v.dims : 0});
    SlotBody(r);
    return std::move(out_);
  }

 private:
  // ---- a routine's body over a frame of plain slots (tssLoweredRoutines.cpp)
 public:
  struct SX;

 private:
  void SlotBody(TRoutineFunc& r);
  const LNode* SlotStmt(TExpr* e);
  SX SlotExpr(TExpr* e);
  template <K Kd>
  const LNode* SlotNode(const SX& x);
  const LNode* SlotFloat(const SX& x);
  template <class Op>
  SX SlotArith(TFuncExpr& c, const SX& a, const SX& b);
  template <ops::TCmpOp Op>
  SX SlotCompare(const SX& a, const SX& b);
  SX SlotRoutineCall(TFuncExpr& c, TRoutineFunc& callee);
  std::vector<K> slotKinds_;

  bool IsLocal(const TDataItem* item) const {
    if (!routine_) return false;
    for (const TVariable* l : routine_->Locals)
      if (l == item) return true;
    return false;
  }

  struct TVarInfo {
    bool entryDefined = false;
    bool known = false;  // kind fixed (defined on entry, or assigned once)
    bool array = false;
    int dims = 0;
    K kind = K::Int;
    // A value of no kind the closures compute with (an object), defined on entry: only
    // handed to host calls in place. Its type and variant kind are assumed.
    bool opaque = false;
    int32_t type = 0;
    uint16_t vtype = 0;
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
    if (it != vars_.end()) {
      if (it->second.opaque && !opaqueArgs_) No();
      return it->second;
    }
    TVarInfo v;
    if (item->Undefined()) {
      if (!item->PlainVariable || item->DataType != (atVAR | atVOID)) No();
    } else if (item->DataType & atARRAY) {
      v.array = true;
      v.dims = item->Value.DimCount();
      if (!item->Value.IsArray() || v.dims < 1 || !KindOfAt(item->DataType & atValueMask, v.kind)) No();
      v.entryDefined = v.known = true;
    } else if (!KindOfValue(item->Value, v.kind) || (item->DataType & atValueMask) != AtOf(v.kind)) {
      if (!opaqueArgs_ || !item->PlainVariable) No();
      v.opaque = true;
      v.type = item->DataType;
      v.vtype = item->Value.VType();
      v.entryDefined = v.known = true;
    } else {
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
        if (v.opaque) return v.type;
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
        if (afterHost_) No();  // host code may have changed it
        TDataItem* item = static_cast<TVarExpr*>(e)->DataItem;
        TVarInfo& v = Info(item);
        if (v.array || v.opaque || !Defined(item, v)) No();
        return {v.kind, TForm::Var, &item->Value.Get(), nullptr};
      }
      case TExprKind::Array:
        if (hostExpr_) No();  // the array is read before its index runs
        return Element(static_cast<TArrayExpr*>(e));
      case TExprKind::Func:
        if (afterHost_) No();  // its own checks would come after host code
        return Call(*static_cast<TFuncExpr*>(e));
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
  // node), which gives an R: an expression makes it a closure, an assignment embeds it.
  template <class R, class Sink>
  R ArithK(TFuncExpr& c, TBuiltinOp op, const LExpr& a, const LExpr& b, Sink&& sink) {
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
    // The kernel's members decide: integers and floats by the operands' kind, floats
    // only from any numbers, integers only from integers (by a constant divisor in its
    // own node where the kernel has that form).
    return VisitOperator(
        op,
        [&](auto o) -> R {
          constexpr TBuiltinOp Op = decltype(o)::value;
          if constexpr (!IsArithmetic(Op)) {
            No();
          } else {
            using Kn = typename TOpTraits<Op>::Kernel;
            if constexpr (ops::ComputesInt<Kn> && ops::ComputesFlt<Kn>) {
              return ints ? intOp(Kn{}) : fltOp(Kn{});
            } else if constexpr (ops::ComputesFlt<Kn>) {
              return fltOp(Kn{});
            } else {
              if (!ints) No();
              if constexpr (ops::DividesByConst<Kn>) {
                if (b.form == TForm::Const && ops::TConstDivisor::Fits(b.in->RawInt())) {
                  const int32_t d = b.in->RawInt();
                  return WithForm<K::Int>(a, [&](auto fa) { return sink(kInt, LIntByConst<Kn, decltype(fa)>(fa, d)); });
                }
              }
              return intOp(Kn{});
            }
          }
        },
        []() -> R { No(); });
  }

  LExpr Arith(TFuncExpr& c, TBuiltinOp op, const LExpr& a, const LExpr& b);

  template <ops::TCmpOp Op>
  const LNode* Compare(const LExpr& a, const LExpr& b);

  template <TBuiltinOp Op>
  LExpr Operator(TFuncExpr& c);

  LExpr Call(TFuncExpr& c);
  // The call of a function through its evaluation on values, its result of kind k.
  LExpr CallExpr(K k, TCall call);
  // A call of a clean script routine (tssLoweredRoutines.cpp).
  LExpr RoutineCall(TFuncExpr& c, TRoutineFunc& r, int pat, const std::vector<int32_t>& eff);

  TCall Generic(TFuncExpr& c, int pat, const std::vector<int32_t>& eff) {
    if (!(c.Func->RunsNoHostCode || IsCleanRoutine(c.Func)) || c.Args.size() > kMaxCallArgs) No();
    ++calls_;
    TCall call{&c, c.Func, pat, {}};
    for (size_t i = 0; i < c.Args.size(); ++i) {
      if (eff[i] & (atVAR | atFUNC)) No();
      const LExpr a = Expr(c.Args[i]);
      call.args.push_back({a.kind, a.form == TForm::Any ? nullptr : a.in, a.node});
    }
    call.Settle();
    return call;
  }

  template <class F>
  auto WithIndex1(TExpr* e, F&& f) {
    // i + n and i - n, the common index shapes, computed inline.
    if (e->Kind == TExprKind::Func) {
      auto& c = *static_cast<TFuncExpr*>(e);
      const TBuiltinOp op = c.Func->BuiltinOp;
      if ((op == TBuiltinOp::Add || op == TBuiltinOp::Sub) && c.Args.size() == 2 && c.Args[0]->Kind == TExprKind::Var &&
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
          return op == TBuiltinOp::Add ? with(ops::TAdd{}) : with(ops::TSub{});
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

  LExpr Element(TArrayExpr* el);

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
      if (c == root_ || routine_) throw;
      defined_.resize(mark);
      Poison(e);
      ++islands_;
      ++calls_;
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

  // Whether a call may run code of the host: then it is an LHostCall, or checked.
  static bool RunsHostCode(TFunction* fn) {
    return fn && fn->BuiltinOp == TBuiltinOp::None && !fn->RunsNoHostCode && !IsCleanRoutine(fn);
  }

  // A call of a function that may run host code, its arguments computed by closures
  // where they are values the closures compute, handed over in place where they are
  // variables of other values (an object, an array) with nothing computed after them,
  // and as nodes where the parameter takes the node.
  TCall HostArgs(TFuncExpr& c) {
    if (routine_ || c.Args.size() > kMaxCallArgs) No();
    std::vector<int32_t> eff;
    opaqueArgs_ = true;
    int pat;
    try {
      pat = Pattern(c, eff);
    } catch (...) {
      opaqueArgs_ = false;
      throw;
    }
    opaqueArgs_ = false;
    const size_t n = c.Args.size();
    size_t lastComputed = 0;  // one past the last argument whose evaluation runs code
    for (size_t i = 0; i < n; ++i)
      if (!(eff[i] & (atVAR | atFUNC)) && c.Args[i]->Kind != TExprKind::Const && c.Args[i]->Kind != TExprKind::Var)
        lastComputed = i + 1;
    TCall call{&c, c.Func, pat, {}};
    for (size_t i = 0; i < n; ++i) {
      TExpr* a = c.Args[i];
      if (eff[i] & (atVAR | atFUNC)) {
        call.args.push_back({K::Int, nullptr, nullptr});
        continue;
      }
      if (a->Kind == TExprKind::Var) {
        TDataItem* item = static_cast<TVarExpr*>(a)->DataItem;
        const TVarInfo& v = vars_.at(item);
        if (v.opaque || v.array) {
          // The checked call copies a value an argument after it could change first.
          if (i < lastComputed) No();
          call.args.push_back({K::Int, &item->Value.Get(), nullptr});
          continue;
        }
      }
      const LExpr x = Expr(a);
      call.args.push_back({x.kind, x.form == TForm::Any ? nullptr : x.in, x.node});
    }
    // What a parameter taking the node does to its variables is the host's.
    for (size_t i = 0; i < n; ++i)
      if (eff[i] & (atVAR | atFUNC)) Poison(c.Args[i]);
    call.Settle();
    ++calls_;
    ++islands_;
    return call;
  }

  // A call statement of a function that may run host code.
  const LStmt* HostCall(TFuncExpr& c) {
    auto* h = Make<LHostCall>(HostArgs(c));
    h->scr = scr_;
    h->prog = out_.get();
    h->deopt = &out_->deopt;
    return h;
  }

  template <K Kd>
  const LNode* MakeHostValue(TCall call) {
    auto* h = Make<LHostValue<Kd>>(std::move(call));
    h->scr = scr_;
    return h;
  }

  // Whether evaluating e calls a function that may run host code.
  static bool HasHostCall(TExpr* e) {
    if (e->Kind != TExprKind::Func) return false;
    auto* c = static_cast<TFuncExpr*>(e);
    if (RunsHostCode(c->Func)) return true;
    for (TExpr* a : c->Args)
      if (HasHostCall(a)) return true;
    return false;
  }

  // v := an expression that calls a function that may run host code. Covered where
  // nothing after the host call reads the closures' assumptions: after it (in the
  // order the checked tree evaluates) come only constants and the operators applied to
  // the call's value, whose calls' own checks (the debug event, the stop check) the
  // checked tree made before it. The store is the checked assignment's when host code
  // changed anything the closures rely on.
  const LStmt* SetHost(TFuncExpr& c) {
    TExpr* target = c.Args[0];
    if (target->Kind != TExprKind::Var || routine_) No();
    TDataItem* item = static_cast<TVarExpr*>(target)->DataItem;
    if (!item->PlainVariable) No();
    struct TMode {
      TLowerer& l;
      explicit TMode(TLowerer& x) : l(x) { l.hostExpr_ = true; }
      ~TMode() {
        l.hostExpr_ = l.afterHost_ = false;
        l.callDepth_ = 0;
      }
    } mode(*this);
    const LExpr x = Expr(c.Args[1]);
    if (!afterHost_) No();
    Define(item, x.kind);
    if (x.form != TForm::Any) No();
    auto* s = Make<LSetHost>();
    s->item = item;
    s->var = static_cast<TVarExpr*>(target);
    s->kind = x.kind;
    s->value = x.node;
    s->pumps = hostPumps_;
    s->scr = scr_;
    s->prog = out_.get();
    s->deopt = &out_->deopt;
    return s;
  }

  const LStmt* StmtOf(TExpr* e) {
    TFuncExpr& c = *static_cast<TFuncExpr*>(e);
    if (RunsHostCode(c.Func)) return HostCall(c);
    std::vector<int32_t> eff;
    const int pat = Pattern(c, eff);
    const size_t n = c.Args.size();
    switch (c.Func->BuiltinOp) {
      case TBuiltinOp::Set: return Set(c);
      case TBuiltinOp::Block: {
        auto* b = Make<LBlock>(scr_);
        b->signals = Body(c, 0, b->body);
        if (!b->signals && b->body.size() == 2) return Make<LPair>(b->body[0], b->body[1]);
        return b;
      }
      case TBuiltinOp::If:
      case TBuiltinOp::IfElse: {
        if (n < 1) No();
        const LBool* cond = NodeExpr<K::Bool>(c.Args[0]);
        const LStmt* then = n >= 2 ? Branch(c.Args[1]) : nullptr;
        const LStmt* otherwise = n >= 3 ? Branch(c.Args[2]) : nullptr;
        if (n > 3 || (c.Func->BuiltinOp == TBuiltinOp::If && n > 2)) No();
        return Make<LIf>(cond, then, otherwise);
      }
      case TBuiltinOp::For: return For(c);
      case TBuiltinOp::Inc:
      case TBuiltinOp::Dec: return Inc(c, pat);
      case TBuiltinOp::While: return While<false>(c, pat);
      case TBuiltinOp::Repeat: return While<true>(c, pat);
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
    if (routine_ && !IsLocal(item)) No();  // a routine's store to the script's variables stays checked
    if (v.known && v.kind != kind) No();  // the checked assignment raises the mismatch
    v.kind = kind;
    v.known = true;
    if (!Defined(item, v)) defined_.push_back(item);
  }

  const LStmt* Set(TFuncExpr& c);
  // item := a op b, the operator's closure embedded in the assignment (tssLoweredSetKnown.cpp).
  const LStmt* SetKnown(TFuncExpr& v, TBuiltinOp op, const LExpr& a, const LExpr& b, TDataItem* item);
  const LStmt* StoreElement(TArrayExpr* el, const LExpr& x);
  // StoreElement for a value of kind Kd: one file each (tssLoweredStore*.cpp).
  template <K Kd>
  const LStmt* StoreElementOf(TArrayExpr* el, const LExpr& x, Variant* arr);

  const LStmt* Inc(TFuncExpr& c, int pat) {
    if (c.Args.empty() || c.Args.size() > 2 || c.Args[0]->Kind != TExprKind::Var) No();
    TDataItem* item = static_cast<TVarExpr*>(c.Args[0])->DataItem;
    const LExpr var = Expr(c.Args[0]);  // defined, not an array
    if (!item->PlainVariable) No();
    static const Variant kOne(int32_t(1));
    const LExpr by = pat == 0 ? LExpr{K::Int, TForm::Const, &kOne, nullptr} : Expr(c.Args[1]);
    const bool dec = c.Func->BuiltinOp == TBuiltinOp::Dec;
    Variant* v = &item->Value.InPlace();
    if (var.kind == K::Int) {
      if (by.kind != K::Int) No();  // a float sum would not fit the variable
      return WithForm<K::Int>(by, [&](auto f) -> const LStmt* {
        if (dec) return Make<LIncVar<K::Int, ops::TSub, decltype(f)>>(v, f, &c);
        return Make<LIncVar<K::Int, ops::TAdd, decltype(f)>>(v, f, &c);
      });
    }
    if (var.kind != K::Flt) No();
    return WithFloatForm(by, [&](auto f) -> const LStmt* {
      if (dec) return Make<LIncVar<K::Flt, ops::TSub, decltype(f)>>(v, f, &c);
      return Make<LIncVar<K::Flt, ops::TAdd, decltype(f)>>(v, f, &c);
    });
  }

  // A round of one BEGIN block runs the block's statements as its own: the steps after
  // each (a pending signal ends the block, then the round takes it) are the same.
  static void Flatten(std::vector<const LStmt*>& body) {
    if (body.size() != 1) return;
    if (auto* b = dynamic_cast<const LBlock*>(body[0])) {
      std::vector<const LStmt*> inner = b->body;
      body = std::move(inner);
    } else if (auto* p = dynamic_cast<const LPair*>(body[0])) {
      body = {p->first, p->second};
    }
  }

  // x := x + y with x a string variable, or null for another shape.
  const LStmt* Append(TExpr* target, TExpr* value);

  // The round's statements, and the call at which the checked tree would see a stop
  // request first in a round (the loop itself when no call runs in it). Whether any of
  // them makes a call, which may leave a signal pending.
  bool Body(TFuncExpr& c, size_t first, std::vector<const LStmt*>& body) {
    const int calls = calls_;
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
    return calls_ != calls;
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
    f->signals = Body(c, 4, f->body);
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
      w->signals = Body(c, 1, w->body);
      Flatten(w->body);
      w->cond = NodeExpr<K::Bool>(c.Args[0]);
    } else {
      w->cond = NodeExpr<K::Bool>(c.Args[0]);
      w->signals = Body(c, 1, w->body);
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
  TRoutineFunc* routine_ = nullptr;  // lowering a routine's body
  int islands_ = 0;  // checked statements and host calls made so far
  int calls_ = 0;    // calls made so far (TCall, host calls, checked statements)
  bool opaqueArgs_ = false;  // typing a host call's arguments: objects may be handed over
  // Lowering the value of v := (an expression with a host call) (SetHost): whether the
  // host call has been lowered, the calls around the one being lowered, and for the
  // host call, the calls whose ends would serve a message pump after it.
  bool hostExpr_ = false;
  bool afterHost_ = false;
  int callDepth_ = 0;
  uint8_t hostPumps_ = 0;
  std::unordered_set<TDataItem*> poisoned_;
  std::unique_ptr<TLowered> out_;
  std::unordered_map<TDataItem*, TVarInfo> vars_;
  std::vector<TDataItem*> defined_;  // defined by the loop so far, on the path being lowered
};

}  // namespace tss::detail
