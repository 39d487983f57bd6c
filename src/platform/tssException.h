// tssException.h - the general exception class and the run-time library's error classes.
// The engine's script errors derive from Exception too (diagnostics/tssErrors.h).
#pragma once
#include <exception>
#include <string>

#include "../platform/tssExport.h"

namespace tss {

// The platform's general exception: a message and nothing else. Hosts catch it for
// misuse of the engine interface ("Script isn't compiled!") and for every failure
// that is not a script error.
class TSS_API Exception : public std::exception {
 public:
  explicit Exception(std::string msg) : Message(std::move(msg)) {}
  ~Exception() override;
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

// Run-time library errors. Their messages are fixed texts so that a script error
// built from them reads the same on every host.
class TSS_API EConvertError : public Exception { public: using Exception::Exception; ~EConvertError() override; };
class TSS_API EVariantError : public Exception { public: using Exception::Exception; ~EVariantError() override; };
class TSS_API EListError : public Exception { public: using Exception::Exception; ~EListError() override; };
class TSS_API EIntOverflow : public Exception { public: EIntOverflow(); ~EIntOverflow() override; };
class TSS_API EDivByZero : public Exception { public: EDivByZero(); ~EDivByZero() override; };
class TSS_API EZeroDivide : public Exception { public: EZeroDivide(); ~EZeroDivide() override; };
class TSS_API EInvalidOp : public Exception { public: EInvalidOp(); ~EInvalidOp() override; };
class TSS_API EOverflow : public Exception { public: EOverflow(); ~EOverflow() override; };
class TSS_API EOutOfMemory : public Exception { public: EOutOfMemory(); ~EOutOfMemory() override; };
// A value outside the range of the type it is stored in: "Range check error".
class TSS_API ERangeError : public Exception { public: ERangeError(); ~ERangeError() override; };

// Cold, out-of-line raisers so that hot arithmetic never inlines a throw.
[[noreturn]] TSS_API void RaiseIntOverflow();
[[noreturn]] TSS_API void RaiseDivByZero();
[[noreturn]] TSS_API void RaiseZeroDivide();
[[noreturn]] TSS_API void RaiseInvalidOp();
[[noreturn]] TSS_API void RaiseOverflow();
[[noreturn]] TSS_API void RaiseRangeError();
[[noreturn]] TSS_API void RaiseConvertError(std::string msg);
// A float result as the product's arithmetic delivers it: NaN is an invalid operation
// and infinity an overflow, never a value carried on.
inline double CheckFloat(double r) {
  if (r - r != 0.0) [[unlikely]] {  // true exactly for NaN and the infinities
    if (r != r) RaiseInvalidOp();
    RaiseOverflow();
  }
  return r;
}
// The ordered list's index error: "List index (%d) out of bounds".
[[noreturn]] TSS_API void RaiseListIndexError(long index);

}  // namespace tss
