// tssInlineStorage.h - stack storage for the arguments of one call: inline up to a
// compile-time count (TSS_INLINE_ARGS), on the heap only beyond it.
#pragma once
#include <cstddef>
#include <new>

#include "platform/tssVariant.h"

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

// Raw storage for computed argument values; only the ones built are destroyed.
class TValueSlots {
 public:
  explicit TValueSlots(size_t n)
      : slots_(n <= size_t(kInline) ? reinterpret_cast<Variant*>(inline_)
                                    : static_cast<Variant*>(::operator new(sizeof(Variant) * n))),
        heap_(n > size_t(kInline)) {}
  ~TValueSlots() {
    for (size_t i = 0; i < built_; ++i) slots_[i].~Variant();
    if (heap_) ::operator delete(slots_);
  }
  TValueSlots(const TValueSlots&) = delete;
  TValueSlots& operator=(const TValueSlots&) = delete;
  Variant* Build(Variant&& v) { return new (&slots_[built_++]) Variant(std::move(v)); }

 private:
  alignas(Variant) unsigned char inline_[sizeof(Variant) * kInline];
  Variant* slots_;
  bool heap_;
  size_t built_ = 0;
};

}  // namespace tss::detail
