// tssKernelFunc.h - engine functions of one float that compute through a plain kernel
// (Sqrt, Sin, Ln, ...): the checked call applies the kernel to the argument's value, and
// the lowered form calls the same kernel straight on the number it computed, with no
// Variant made for the argument or the result. Internal: not installed.
#pragma once
#include <initializer_list>
#include <string_view>

#include "runtime/tssFunction.h"

namespace tss::detail {

class TFloatKernelFunc final : public TValueFunction {
 public:
  // The function's value for x; raises its errors as the function's own.
  using TKernel = double (*)(double x);
  TFloatKernelFunc(std::string_view name, int32_t resultType, std::initializer_list<int32_t> types, TKernel kernel)
      : TValueFunction(name, resultType, types), Kernel(kernel) {}
  void EvaluateFast(int, TArgs, const Variant* const* v, Variant& r) override { r = Variant(Kernel(v[0]->AsFloat())); }
  const TKernel Kernel;
};

}  // namespace tss::detail
