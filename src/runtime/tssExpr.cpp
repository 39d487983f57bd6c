// tssExpr.cpp - data items, variable and array-element nodes, and the call node that
// positions every error raised beneath it.
#include "runtime/tssExpr.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/tssEngine.h"
#include "platform/tssApplication.h"
#include "platform/tssSysUtils.h"
#include "runtime/tssSteps.h"

namespace tss {

// Evaluates and assigns through the nodes of a script tree: variable and array nodes work on a
// TDataItem they point to, call nodes run a TFunction over their argument nodes. An item is
// undefined while its DataType carries atVOID, so value and type have to change together. Break,
// continue and exit travel in two forms, pending on the engine below EvalInner and EvalCall, and
// as exceptions out of Eval. Array and call nodes catch what is raised beneath them and rethrow it
// with their own position.
std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return r;
}

// ---- data items ----------------------------------------------------------------

namespace detail {
void FreeCallState(TCallState* state) noexcept {
  if (!state) return;
  FreeLowered(state->Lowered);
  state->~TCallState();
  ::operator delete(state);
}

// Per thread: an engine runs on one thread at a time, and its host code on that thread.
constinit thread_local uint64_t tRunChanges = 0;
void NoteRunChange() noexcept { ++tRunChanges; }
uint64_t RunChanges() noexcept { return tRunChanges; }
}  // namespace detail

TDataItem::TDataItem(std::string_view name) : Name(UpperAscii(name)) {}
TDataItem::~TDataItem() = default;
void TDataItem::Clear() {}
void TDataItem::SetValue(const Variant&) {}

TConstant::TConstant(std::string_view name, const Variant& v) : TDataItem(name) { TConstant::SetValue(v); }
TConstant::~TConstant() = default;
void TConstant::SetValue(const Variant& v) {
  Value = v;
  DataType = V2AT(v);
}

TVariable::TVariable(std::string_view name) : TDataItem(name) {
  DataType = atVAR | atVOID;
  PlainVariable = true;
}
TVariable::~TVariable() = default;
void TVariable::SetValue(const Variant& v) {
  Value = v;
  DataType = V2AT(v) | atVAR;
}
void TVariable::Clear() {
  if (!Undefined()) detail::NoteRunChange();
  Value.InPlace().Clear();
  DataType = atVAR | atVOID;
}

// ---- nodes ---------------------------------------------------------------------

TExpr::~TExpr() = default;

void TExpr::FreeChildren(TExpr* const* children, size_t count) noexcept {
  // The nodes still to be emptied, linked through Script: a node about to be freed no
  // longer needs its engine, and the list then costs no allocation.
  TExpr* pending = nullptr;
  auto take = [&pending](TExpr* e) {
    const bool inner = (e->Kind == TExprKind::Func && !static_cast<TFuncExpr*>(e)->Args.empty()) ||
                       (e->Kind == TExprKind::Array && !static_cast<TArrayExpr*>(e)->Indices.empty());
    if (!inner) {
      delete e;
      return;
    }
    e->Script = reinterpret_cast<TTessera*>(pending);
    pending = e;
  };
  for (size_t i = 0; i < count; ++i) take(children[i]);
  while (pending) {
    TExpr* n = pending;
    pending = reinterpret_cast<TExpr*>(n->Script);
    if (n->Kind == TExprKind::Func) {
      TExprList& args = static_cast<TFuncExpr*>(n)->Args;
      for (TExpr* a : args) take(a);
      args.Forget();
    } else {
      std::vector<TExpr*>& indices = static_cast<TArrayExpr*>(n)->Indices;
      for (TExpr* x : indices) take(x);
      indices.clear();
    }
    delete n;
  }
}

Variant TExpr::EvalInner() {
  // Kind alone picks the cast, so a node must be built with the kind of its real class. Calls go
  // to EvalCall here because Eval would turn a pending signal back into an exception.
  switch (Kind) {
    case TExprKind::Const: return static_cast<TConstExpr*>(this)->Value;
    case TExprKind::Var: return static_cast<TVarExpr*>(this)->Ref();
    case TExprKind::Func: return static_cast<TFuncExpr*>(this)->EvalCall();
    case TExprKind::Array: return static_cast<TArrayExpr*>(this)->Eval();
    default: break;
  }
  // A host's own node: its signals arrive as exceptions and continue as pending.
  try {
    return Eval();
  } catch (const ESignal& sig) {
    // Without an engine there is nowhere to keep the signal, so the exception goes on. Otherwise
    // an empty value is returned, and the caller has to look at PendingSignal to tell it from a
    // result.
    if (!Script) throw;
    Script->PendingSignal = sig.Kind;
  }
  return Variant();
}

TConstExpr::~TConstExpr() = default;

TVarExpr::~TVarExpr() = default;

void TVarExpr::RaiseUndefined() const {
  throw ERuntimeError(FormatMsg(TMsg::rteVariableUndefined, {Name}), Pos);
}

Variant TVarExpr::Eval() { return Ref(); }

namespace {

// The two types a type-mismatch message prints: basic types without VOID, and ARRAY.
inline int32_t MismatchType(int32_t t) { return t & (atValueMask | atARRAY); }

}  // namespace

void TVarExpr::SetValue(const Variant& v) {
  int32_t t = V2AT(v);
  TDataItem* item = DataItem;
  if (!item->Undefined()) {
    // The XOR leaves atARRAY set when just one side is an array, so a scalar never replaces an
    // array even if the basic types agree. An undefined variable skips the test and takes its type
    // from the first value.
    if (((item->DataType ^ t) & atARRAY) || (item->DataType & t & atValueMask) == 0) [[unlikely]]
      RaiseRTE(TMsg::rteVariableTypemismatch,
               {Name, AT2STR(MismatchType(item->DataType)), AT2STR(MismatchType(t))});
  }
  TTessera* scr = Script;
  // Called after the type test and before the store: the handler sees the old value still in the
  // item, and hears nothing of refused assignments.
  if (scr && scr->OnVarChange) [[unlikely]]
    scr->OnVarChange(scr, item, item->Value, v);
  if (item->PlainVariable) {
    item->Value = v;
    item->DataType = t | atVAR;
  } else {
    item->SetValue(v);
  }
}

void TVarExpr::Redim(int32_t n) {
  if (DataItem->Undefined()) RaiseRTE(TMsg::rteVariableUndefined, {Name});
  DataItem->Value.InPlace().RedimLast(n);
}

// ---- array elements --------------------------------------------------------------

TArrayExpr::TArrayExpr(TTessera* script, TDataItem* item, const TScriptPos& pos)
    : TVarExpr(script, item, pos, TExprKind::Array) {}

TArrayExpr::~TArrayExpr() {
  FreeChildren(Indices.data(), Indices.size());
  Indices.clear();
}

void TArrayExpr::AddIndex(TExpr* e) {
  if (!e) return;
  Indices.push_back(e);
  NoteChild(e);
}

// Sums index times factor, where the factor is the product of the sizes of the earlier dimensions.
// With bounds 0..2 and 0..3, element [1, 2] gives 1*1, then factor 3 and 2*3, so offset 7. The
// caller must have matched the number of indices to the dimensions.
int32_t TArrayExpr::GetOffset(const Variant& v, const std::vector<TExpr*>& indices) {
  int32_t offset = 0, factor = 1;
  const int dims = v.DimCount();
  for (int d = 1; d <= dims; ++d) {
    // Each bound is read before its index runs; an index may replace the array.
    const detail::ArrRep* rep = v.IsArray() ? v.ArrayRep() : nullptr;
    // An earlier index may have left an array with fewer dimensions than dims, so the size is
    // tested before highs is read.
    const int32_t h = rep && rep->highs.size() >= size_t(d) ? rep->highs[size_t(d - 1)] : v.HighBound(d);
    const int32_t x = detail::ElementIndex(*this, indices[size_t(d - 1)]);
    detail::CheckIndex(x, d, h);
    int32_t step;
    if (__builtin_mul_overflow(factor, x, &step) || __builtin_add_overflow(offset, step, &offset))
      RaiseIntOverflow();
    // No factor is formed after the last dimension; it would go unused and could overflow for
    // nothing.
    if (d < dims && __builtin_mul_overflow(factor, h + 1, &factor)) RaiseIntOverflow();
  }
  return offset;
}

void TArrayExpr::Reposition() { RethrowPositioned(Pos); }

Variant TArrayExpr::EvalUnpositioned() {
  TDataItem* item = DataItem;
  if (item->Undefined()) RaiseRTE(TMsg::rteVariableUndefined, {Name});
  const Variant& arr = item->Value;
  if (arr.DimCount() != int(Indices.size()))
    RaiseRTE(TMsg::rteBadDimension, {int(Indices.size()), arr.DimCount()});
  int32_t k = GetOffset(item->Value, Indices);
  // Index expressions may have replaced the array (a[f()] with f assigning a).
  const Variant& cur = item->Value;
  // The offset was checked against bounds that may no longer apply. The cast to size_t makes a
  // negative offset huge, so one comparison covers both ends.
  if (!cur.IsArray() || size_t(k) >= cur.ElementCount()) RaiseRTE(TMsg::rteBadIndex, {k, 1, int(cur.ElementCount()) - 1});
  switch (item->DataType & atValueMask) {
    case atBOOLEAN: return Variant(cur.ArrayRep()->bools[size_t(k)] != 0);
    case atINTEGER: return Variant(cur.ArrayRep()->ints[size_t(k)]);
    case atFLOAT: return Variant(cur.ArrayRep()->dbls[size_t(k)]);
    case atSTRING: return cur.ArrayRep()->strs[size_t(k)];
    default: return Variant();
  }
}

Variant TArrayExpr::Eval() {
  // Thrown outside the try block, so it is not positioned here; an enclosing call node turns it
  // into the user-break error.
  if (Application().Terminated()) [[unlikely]]
    throw EStop();
  try {
    return EvalUnpositioned();
  } catch (...) {
    Reposition();
  }
}

void TArrayExpr::SetValueUnpositioned(const Variant& v) {
  TDataItem* item = DataItem;
  if (item->Undefined()) RaiseRTE(TMsg::rteVariableUndefined, {Name});
  if (item->Value.DimCount() != int(Indices.size()))
    RaiseRTE(TMsg::rteBadDimension, {int(Indices.size()), item->Value.DimCount()});
  if ((V2AT(v) & item->DataType & atBasicMask) == 0)
    RaiseRTE(TMsg::rteVariableTypemismatch,
             {Name, AT2STR(item->DataType & atValueMask), AT2STR(V2AT(v))});
  int32_t x = GetOffset(item->Value, Indices);
  Variant& cur = item->Value.InPlace();
  if (!cur.IsArray() || size_t(x) >= cur.ElementCount()) RaiseRTE(TMsg::rteBadIndex, {x, 1, int(cur.ElementCount()) - 1});
  detail::StoreInto(cur, item->DataType, size_t(x), v);
}

void TArrayExpr::SetValue(const Variant& v) {
  try {
    SetValueUnpositioned(v);
  } catch (...) {
    Reposition();
  }
}

// ---- calls -----------------------------------------------------------------------

namespace {
// Function names are upper-cased over the whole character set; the common ASCII case
// skips the Unicode machinery.
std::string UpperFunctionName(std::string_view s) {
  // The bytes are read as unsigned because a signed char would be negative from 0x80 up and never
  // pass the test.
  for (unsigned char c : s)
    if (c >= 0x80) return AnsiUpperCase(s);
  return UpperAscii(s);
}
}  // namespace

TFuncExpr::TFuncExpr(TTessera* script, std::string_view name, const TScriptPos& pos)
    : TExpr(script, UpperFunctionName(name), pos, TExprKind::Func) {
  Func = script ? script->GetFunction(Name) : nullptr;
  if (!Func) throw ESyntaxError(FormatMsg(TMsg::rteFunctionUndefined, {Name}), pos);
  ResType = Func->ResultType;
}


void TExprList::Grow() {
  if (capacity_ > UINT32_MAX / 2) throw std::length_error("too many arguments");
  const uint32_t capacity = capacity_ * 2;
  auto** grown = static_cast<TExpr**>(::operator new(sizeof(TExpr*) * capacity));
  std::memcpy(grown, data_, sizeof(TExpr*) * size_);
  // The first storage is the array inside the node, not a heap block, and must not be freed. It is
  // left behind at the fourth argument, when capacity goes from 3 to 6.
  if (data_ != inline_) ::operator delete(data_);
  data_ = grown;
  capacity_ = capacity;
}

TFuncExpr::~TFuncExpr() {
  detail::FreeCallState(State);
  FreeChildren(Args.data(), Args.size());
  Args.Forget();
}

void TFuncExpr::EvalInto(Variant& out) {
  TTessera* scr = Script;
  try {
    // The lowered form only while no debug event is wanted: it raises none.
    if (detail::LowersOf(this) && !Func->Withdrawn && detail::Unwatched(scr)) [[likely]] {
      if (!detail::RunLowered(*this, out)) out = Func->Invoke(*this);
      return;
    }
    if (scr->OnDebug) [[unlikely]]
      scr->OnDebug(scr, this);
    if (Func->Withdrawn) [[unlikely]]
      RaiseRTE(TMsg::rteFunctionUndefined, {Name});
    out = Func->Invoke(*this);
  } catch (...) {
    Recover();
  }
}

void TFuncExpr::Recover() {
  try {
    // Rethrows the exception being handled to sort it by type. Outside a handler this would end
    // the program.
    throw;
  } catch (const ESignal& sig) {
    Script->PendingSignal = sig.Kind;
  } catch (const ECallException& e) {
    throw ECall(e.Message, Pos);
  } catch (const EStop&) {
    throw ERuntimeError(std::string(MsgText(TMsg::msgUserBreak)), Pos);
  } catch (...) {
    RethrowPositioned(Pos);
  }
}

Variant TFuncExpr::EvalCall() {
  Variant out;
  EvalInto(out);
  return out;
}

Variant TFuncExpr::Eval() {
  Variant r = EvalCall();
  if (Script->PendingSignal != TSignal::None) [[unlikely]] {
    TSignal s = Script->PendingSignal;
    // Cleared before throwing, or the same signal would be seen twice, once as an exception and
    // again as pending.
    Script->PendingSignal = TSignal::None;
    RaiseSignal(s);
  }
  return r;
}

void RaiseSignal(TSignal s) {
  switch (s) {
    case TSignal::Break: throw EBreak();
    case TSignal::Continue: throw EContinue();
    case TSignal::Exit: throw EExit();
    default: throw Exception("no signal");
  }
}

}  // namespace tss
