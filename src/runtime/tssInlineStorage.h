// tssInlineStorage.h - stack storage for the arguments of one call: inline up to a
// compile-time count (TSS_INLINE_ARGS), on the heap only beyond it.
#pragma once
#include <cstddef>
#include <new>
#include <utility>

#include "platform/tssVariant.h"
#include "runtime/tssExpr.h"

namespace tss::detail {

constexpr int kInline = TSS_INLINE_ARGS > 0 ? TSS_INLINE_ARGS : 1;

// Stack storage for n items, on the heap only past the inline count.
template <typename T>
class TInlineBuf {
 public:
  explicit TInlineBuf(size_t n) : data_(n <= size_t(kInline) ? inline_ : new T[n]) {}
  ~TInlineBuf() {
    if (data_ != inline_) delete[] data_;
  }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  T inline_[kInline];
  T* data_;
};

// Raw storage for the values (or constant nodes) a call builds from its arguments,
// inline up to the inline count. Slots are built in order, so a count of built slots is
// enough to destroy exactly those.
template <typename T>
class TSlots {
 public:
  explicit TSlots(size_t n)
      : slots_(n <= size_t(kInline) ? reinterpret_cast<T*>(inline_) : static_cast<T*>(::operator new(sizeof(T) * n))),
        heap_(n > size_t(kInline)) {}
  ~TSlots() {
    for (size_t i = 0; i < built_; ++i) slots_[i].~T();
    if (heap_) ::operator delete(slots_);
  }
  TSlots(const TSlots&) = delete;
  TSlots& operator=(const TSlots&) = delete;
  template <typename... A>
  T* Build(A&&... args) {
    T* e = new (&slots_[built_]) T(std::forward<A>(args)...);
    ++built_;
    return e;
  }

 private:
  alignas(T) unsigned char inline_[sizeof(T) * kInline];
  T* slots_;
  bool heap_;
  size_t built_ = 0;
};

using TValueSlots = TSlots<Variant>;

// The argument values of a call, left to right: VAR and FUNC arguments stay nodes (a
// null value), constants and variables that nothing evaluated later can change are read
// in place, the rest is evaluated into store. False when a signal raised meanwhile is
// pending (the engine type is a parameter only so that its definition may come later).
template <typename TEngine>
bool ArgumentValues(TEngine* scr, TArgs args, const int32_t* effective, int lastComputed,
                    TInlineBuf<const Variant*>& vals, TValueSlots& store) {
  for (size_t i = 0; i < args.size(); ++i) {
    TExpr* a = args[i];
    if (effective[i] & (atVAR | atFUNC)) {
      vals[i] = nullptr;
    } else if (a->Kind == TExprKind::Const) {
      vals[i] = &static_cast<TConstExpr*>(a)->Value;
    } else if (a->Kind == TExprKind::Var && int(i) > lastComputed) {
      vals[i] = &static_cast<TVarExpr*>(a)->Ref();
    } else {
      Variant* slot = store.Build(a->EvalInner());
      if (scr && scr->PendingSignal != TSignal::None) [[unlikely]]
        return false;
      vals[i] = slot;
    }
  }
  return true;
}

}  // namespace tss::detail
