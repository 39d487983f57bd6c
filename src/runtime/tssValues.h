// tssValues.h - the script's type codes and the conversions between them and Variant
// kinds: ScriptCast, V2AT, VT2AT, AT2VT and AT2STR (the text of every type message).
#pragma once
#include <cstdint>
#include <string>

#include "../platform/tssVariant.h"

namespace tss {

enum : int32_t {
  atVOID = 1,
  atBOOLEAN = 2,
  atINTEGER = 4,
  atFLOAT = 8,
  atSTRING = 16,
  atVAR = 32,
  atARRAY = 64,
  atFUNC = 128,
  atOPEN = 256,
  atMULT = 12,
  atADD = 28,
  atALL = 31,
  atBasicMask = 31,
  atValueMask = 30,     // the basic types without VOID
  atModifierMask = 224  // VAR, ARRAY, FUNC
};

TSS_API int32_t VT2AT(int32_t kind);
TSS_HOT_INLINE int32_t V2AT(const Variant& v) {
  // The three kinds scripts produce all the time, without the table walk.
  switch (v.VType()) {
    case varInteger: return atINTEGER;
    case varDouble: return atFLOAT;
    case varString: case varOleStr: return atSTRING;
    case varBoolean: return atBOOLEAN;
    case varEmpty: return atVOID;  // every statement's result
    default: return VT2AT(v.VType());
  }
}
TSS_API int32_t AT2VT(int32_t type);
TSS_API Variant ScriptCast(const Variant& v);
TSS_API std::string AT2STR(int32_t type);

}  // namespace tss
