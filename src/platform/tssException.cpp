// tssException.cpp - destructors anchored here (one typeinfo per class) and the raisers.
#include "platform/tssException.h"

namespace tss {

// Being the first virtual function not defined in its class, each destructor here decides where
// that class's vtable is emitted; defaulting it in the header would emit copies in every user.
Exception::~Exception() = default;
EConvertError::~EConvertError() = default;
EVariantError::~EVariantError() = default;
EListError::~EListError() = default;
EIntOverflow::EIntOverflow() : Exception("Integer overflow") {}
EIntOverflow::~EIntOverflow() = default;
EDivByZero::EDivByZero() : Exception("Division by zero") {}
EDivByZero::~EDivByZero() = default;
EZeroDivide::EZeroDivide() : Exception("Floating point division by zero") {}
EZeroDivide::~EZeroDivide() = default;
EInvalidOp::EInvalidOp() : Exception("Invalid floating point operation") {}
EInvalidOp::~EInvalidOp() = default;
EOverflow::EOverflow() : Exception("Floating point overflow") {}
EOverflow::~EOverflow() = default;
// Also thrown directly by the formatting code for oversized widths, before any allocation is
// tried.
EOutOfMemory::EOutOfMemory() : Exception("Out of memory") {}
EOutOfMemory::~EOutOfMemory() = default;
ERangeError::ERangeError() : Exception("Range check error") {}
ERangeError::~ERangeError() = default;

// These raisers are declared noreturn, so a path that returned would be undefined behaviour in the
// callers.
void RaiseIntOverflow() { throw EIntOverflow(); }
void RaiseDivByZero() { throw EDivByZero(); }
void RaiseZeroDivide() { throw EZeroDivide(); }
void RaiseInvalidOp() { throw EInvalidOp(); }
void RaiseOverflow() { throw EOverflow(); }
void RaiseRangeError() { throw ERangeError(); }
void RaiseConvertError(std::string msg) { throw EConvertError(std::move(msg)); }
// The index is signed, so -1 reads "List index (-1) out of bounds".
void RaiseListIndexError(long index) {
  throw EListError("List index (" + std::to_string(index) + ") out of bounds");
}

}  // namespace tss
