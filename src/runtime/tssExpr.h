// tssExpr.h - data items (constants and variables) and the expression nodes of a
// compiled script: constants, variables, array elements and calls. A call node turns
// every error raised beneath it into a run-time error at its own position.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../diagnostics/tssErrors.h"
#include "../platform/tssVariant.h"
#include "../runtime/tssFunction.h"
#include "../runtime/tssValues.h"

namespace tss {

namespace detail {
// The engine's state of one call node (runtime/tssCallState.h): opaque here.
struct TCallState;
TSS_API void FreeCallState(TCallState* state) noexcept;
// Counts, per thread, the changes that can break what a form running lowered assumed:
// a variable's kind, a hook assigned, a function added or withdrawn. The lowered form
// compares it after every host call (one load) and looks at its assumptions again only
// when it moved.
TSS_API void NoteRunChange() noexcept;
TSS_API uint64_t RunChanges() noexcept;
}  // namespace detail

// A data item's value. It reads as the Variant it holds. Assigning it, or clearing it,
// counts the change (detail::NoteRunChange) when the item gets another kind of value or
// another array: a form running lowered reads the value in place as the kind it saw,
// and looks again after host code only when the count moved. The engine's own stores
// that keep the kind go through InPlace.
class TSS_API TItemValue {
 public:
  TItemValue() = default;
  TItemValue(const TItemValue&) = delete;
  TItemValue& operator=(const TItemValue& o) { return *this = o.v_; }

  operator const Variant&() const noexcept { return v_; }
  const Variant& Get() const noexcept { return v_; }

  TItemValue& operator=(const Variant& v) {
    Note(v);
    v_ = v;
    return *this;
  }
  TItemValue& operator=(Variant&& v) {
    Note(v);
    v_ = std::move(v);
    return *this;
  }
  // Any value a Variant is made from (a number, a text, ...).
  template <class T>
    requires(std::is_constructible_v<Variant, T &&> && !std::is_same_v<std::remove_cvref_t<T>, Variant> &&
             !std::is_same_v<std::remove_cvref_t<T>, TItemValue>)
  TItemValue& operator=(T&& x) {
    return *this = Variant(std::forward<T>(x));
  }
  void Clear() noexcept {
    if (!v_.IsEmpty()) detail::NoteRunChange();
    v_.Clear();
  }

  // The Variant's reads.
  uint16_t VType() const noexcept { return v_.VType(); }
  bool IsEmpty() const noexcept { return v_.IsEmpty(); }
  bool IsArray() const noexcept { return v_.IsArray(); }
  bool IsString() const noexcept { return v_.IsString(); }
  bool IsInteger() const noexcept { return v_.IsInteger(); }
  bool IsDouble() const noexcept { return v_.IsDouble(); }
  bool IsBoolean() const noexcept { return v_.IsBoolean(); }
  int32_t RawInt() const noexcept { return v_.RawInt(); }
  double RawDouble() const noexcept { return v_.RawDouble(); }
  bool RawBool() const noexcept { return v_.RawBool(); }
  std::string_view RawStr() const noexcept { return v_.RawStr(); }
  int32_t AsInteger() const { return v_.AsInteger(); }
  double AsFloat() const { return v_.AsFloat(); }
  bool AsBoolean() const { return v_.AsBoolean(); }
  std::string AsString() const { return v_.AsString(); }
  int DimCount() const noexcept { return v_.DimCount(); }
  int32_t HighBound(int dim) const { return v_.HighBound(dim); }
  size_t ElementCount() const noexcept { return v_.ElementCount(); }
  Variant GetElement(size_t k) const { return v_.GetElement(k); }
  const detail::ArrRep* ArrayRep() const noexcept { return v_.ArrayRep(); }

  // The value itself, for a store that keeps its kind or that its caller counts; the
  // engine's in-place paths use it. A host writes through assignment, or the item's
  // SetValue.
  Variant& InPlace() noexcept { return v_; }

 private:
  void Note(const Variant& now) const noexcept {
    if (v_.VType() != now.VType() || now.IsArray()) [[unlikely]]
      detail::NoteRunChange();
  }
  Variant v_;
};

// Names of data items are upper-cased in the ASCII letters only.
TSS_API std::string UpperAscii(std::string_view s);

class TSS_API TDataItem {
 public:
  explicit TDataItem(std::string_view name);
  virtual ~TDataItem();
  virtual void Clear();
  virtual void SetValue(const Variant& v);
  bool Undefined() const { return (DataType & atVOID) != 0; }

  std::string Name;
  int32_t DataType = atVOID;
  bool IsGlobal = false;
  TItemValue Value;
  // True for a TVariable, whose assignment (final) the nodes may then make in place.
  bool PlainVariable = false;
};

class TSS_API TConstant : public TDataItem {
 public:
  TConstant(std::string_view name, const Variant& v);
  ~TConstant() override;
  void SetValue(const Variant& v) override;
};

class TSS_API TVariable : public TDataItem {
 public:
  explicit TVariable(std::string_view name);
  ~TVariable() override;
  void SetValue(const Variant& v) final;
  void Clear() override;
};

// Lets the engine dispatch the inner evaluation without a virtual call per node.
enum class TExprKind : uint8_t { Other, Const, Var, Array, Func };

class TSS_API TExpr {
 public:
  TExpr(TTessera* script, std::string_view name, const TScriptPos& pos, TExprKind kind = TExprKind::Other)
      : Name(name), Pos(pos), Kind(kind), Script(script) {}
  virtual ~TExpr();
  TExpr(const TExpr&) = delete;
  TExpr& operator=(const TExpr&) = delete;

  virtual int32_t GetResType() = 0;
  // The node's value. A break, continue or exit raised beneath reaches the caller as
  // EBreak, EContinue or EExit.
  virtual Variant Eval() = 0;
  // The engine's own evaluation: break, continue and exit stay pending on the engine.
  Variant EvalInner();

  // Nodes come from per-thread pools of large chunks: a compile makes them by the
  // hundred thousand and a tree is freed all at once, which the general heap serves
  // slowly (it coalesces every freed node with its neighbours).
  static void* operator new(size_t size);
  static void operator delete(void* p) noexcept;
  // Placement into storage of the caller's stays available.
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}

  std::string Name;
  TScriptPos Pos;
  const TExprKind Kind;  // here, in the padding after Pos: a tree has many nodes
  // Unused; keeps Depth where hosts built against earlier headers find it.
  uint8_t Reserved = 0;
  // The height of the subtree below this node as AddArg and AddIndex built it (0 for a
  // leaf), saturating; in the padding too. The compiler bounds it, so that evaluating
  // and walking a tree never recurse deeper than its nesting limit.
  uint16_t Depth = 0;
  TTessera* Script;

 protected:
  void NoteChild(const TExpr* e) {
    if (e->Depth >= Depth) Depth = e->Depth == UINT16_MAX ? UINT16_MAX : uint16_t(e->Depth + 1);
  }
  // Frees the subtrees of a node's children without recursing, whatever their depth:
  // each child's own children are moved onto a work list first.
  static void FreeChildren(TExpr* const* children, size_t count) noexcept;
};

class TSS_API TConstExpr final : public TExpr {
 public:
  TConstExpr(const Variant& v, const TScriptPos& pos)
      : TExpr(nullptr, std::string_view(), pos, TExprKind::Const), Value(v) {}
  TConstExpr(Variant&& v, const TScriptPos& pos)
      : TExpr(nullptr, std::string_view(), pos, TExprKind::Const), Value(std::move(v)) {}
  ~TConstExpr() override;
  int32_t GetResType() override { return V2AT(Value); }
  Variant Eval() override { return Value; }
  Variant Value;
};

class TSS_API TVarExpr : public TExpr {
 public:
  TVarExpr(TTessera* script, TDataItem* item, const TScriptPos& pos)
      : TVarExpr(script, item, pos, TExprKind::Var) {}
  ~TVarExpr() override;
  int32_t GetResType() override { return DataItem->DataType; }
  Variant Eval() override;
  virtual void SetValue(const Variant& v);
  void Redim(int32_t n);
  // The held value without a copy; raises the undefined-variable error.
  TSS_HOT_INLINE const Variant& Ref() const {
    if (DataItem->Undefined()) [[unlikely]] RaiseUndefined();
    return DataItem->Value;
  }

  TDataItem* DataItem;

 protected:
  TVarExpr(TTessera* script, TDataItem* item, const TScriptPos& pos, TExprKind kind)
      : TExpr(script, item->Name, pos, kind), DataItem(item) {}
  [[noreturn]] void RaiseUndefined() const;
};

class TSS_API TArrayExpr final : public TVarExpr {
 public:
  TArrayExpr(TTessera* script, TDataItem* item, const TScriptPos& pos);
  ~TArrayExpr() override;
  void AddIndex(TExpr* e);
  int32_t GetResType() override { return DataItem->DataType; }
  Variant Eval() override;
  void SetValue(const Variant& v) override;
  int32_t GetOffset(const Variant& v, const std::vector<TExpr*>& indices);

  std::vector<TExpr*> Indices;

  // Inside a handler: the error raised, positioned at this element.
  [[noreturn]] void Reposition();

 private:
  Variant EvalUnpositioned();
  void SetValueUnpositioned(const Variant& v);
};

// The argument nodes of a call. The first few live in the call node itself: nearly every
// call has one to three operands, and a compile makes hundreds of thousands of calls, so
// this saves an allocation per call and keeps a call's operands next to it in memory.
// It owns nothing; the call deletes its arguments.
class TSS_API TExprList {
 public:
  static constexpr uint32_t kInline = 3;

  TExprList() = default;
  ~TExprList() {
    if (data_ != inline_) ::operator delete(data_);
  }
  TExprList(const TExprList&) = delete;
  TExprList& operator=(const TExprList&) = delete;

  TExpr* const* begin() const { return data_; }
  TExpr* const* end() const { return data_ + size_; }
  TExpr* const* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  TExpr* operator[](size_t i) const { return data_[i]; }
  TExpr* back() const { return data_[size_ - 1]; }
  void push_back(TExpr* e) {
    if (size_ == capacity_) [[unlikely]]
      Grow();
    data_[size_++] = e;
  }
  // Empties the list without freeing the nodes, which the caller has taken over.
  void Forget() noexcept { size_ = 0; }

 private:
  void Grow();

  TExpr** data_ = inline_;
  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  TExpr* inline_[kInline] = {};
};

class TSS_API TFuncExpr final : public TExpr {
 public:
  TFuncExpr(TTessera* script, std::string_view name, const TScriptPos& pos);
  // A call of a function already looked up on the script; its name is the function's.
  TFuncExpr(TTessera* script, TFunction* fn, const TScriptPos& pos)
      : TExpr(script, fn->Name, pos, TExprKind::Func), Func(fn), ResType(fn->ResultType) {}
  ~TFuncExpr() override;
  void AddArg(TExpr* e) {
    if (!e) return;
    Args.push_back(e);
    NoteChild(e);
    if (State) [[unlikely]] {
      detail::FreeCallState(State);
      State = nullptr;
    }
  }
  int32_t GetResType() override { return ResType; }
  Variant Eval() override;
  Variant EvalCall();  // inner evaluation: signals stay pending
  void EvalInto(Variant& out);  // the same, into a caller's value
  // Inside a handler: what the node makes of an error raised beneath it (a signal
  // becomes pending, everything else leaves positioned at the node).
  void Recover();

  TExprList Args;
  TFunction* Func = nullptr;
  int32_t ResType = atVOID;

  // What the engine's call machinery keeps for this call (the pattern cache, the
  // lowered form), made when the call first runs; hosts
  // neither read nor write it, and its layout is the engine's own.
  detail::TCallState* State = nullptr;
};

inline const Variant& TFunction::Val(TArgs args, size_t i) {
  return static_cast<const TConstExpr*>(args[i])->Value;
}

}  // namespace tss
