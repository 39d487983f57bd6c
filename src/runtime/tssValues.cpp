// tssValues.cpp - type-code tables and the normalisation of host values.
#include "runtime/tssValues.h"

namespace tss {

// Translates between Variant kinds and script type codes, brings host values to the kinds scripts
// work with, and prints type codes for messages. Kinds or codes without a counterpart become VOID
// or empty instead of raising an error.
int32_t VT2AT(int32_t kind) {
  switch (kind) {
    case varSmallint: case varInteger: case varByte: return atINTEGER;
    case varDouble: return atFLOAT;
    case varOleStr: case varString: return atSTRING;
    case varBoolean: return atBOOLEAN;
    case varArray | varInteger: return atARRAY | atINTEGER;
    case varArray | varDouble: return atARRAY | atFLOAT;
    case varArray | varOleStr: return atARRAY | atSTRING;
    case varArray | varBoolean: return atARRAY | atBOOLEAN;
    default: return atVOID;
  }
}

// Matches whole codes, with or without VAR (32) for scalars: 4 and 36 both give varInteger, but a
// union such as 12 gives varEmpty.
int32_t AT2VT(int32_t type) {
  switch (type) {
    case 2: case 34: return varBoolean;
    case 4: case 36: return varInteger;
    case 8: case 40: return varDouble;
    case 16: case 48: return varString;
    case 66: return varArray | varBoolean;
    case 68: return varArray | varInteger;
    case 72: return varArray | varDouble;
    case 80: return varArray | varOleStr;
    default: return varEmpty;
  }
}

// Single, currency and date become double here; VT2AT alone would report them as VOID.
Variant ScriptCast(const Variant& v) {
  if (v.VType() & varArray) return v;
  switch (v.VType() & varTypeMask) {
    case varSmallint: case varByte: return v.ChangeType(varInteger);
    case varInteger: case varDouble: case varOleStr: case varBoolean: return v;
    case varSingle: case varCurrency: case varDate: return v.ChangeType(varDouble);
    case varString: return v.ChangeType(varOleStr);
    default: return Variant();
  }
}

// Prefixes are inserted at the front, so the last one added comes first: 100 prints as "ARRAY VAR
// INTEGER", and 268 as "INTEGER/FLOAT OPEN".
std::string AT2STR(int32_t type) {
  std::string s;
  if (type & atVOID) s += "/VOID";
  if (type & atINTEGER) s += "/INTEGER";
  if (type & atFLOAT) s += "/FLOAT";
  if (type & atSTRING) s += "/STRING";
  if (type & atBOOLEAN) s += "/BOOLEAN";
  if (!s.empty()) s.erase(0, 1);
  if (type & atFUNC) s.insert(0, "FUNC ");
  if (type & atVAR) s.insert(0, "VAR ");
  if (type & atARRAY) s.insert(0, "ARRAY ");
  if (type & atOPEN) s += " OPEN";
  return s;
}

}  // namespace tss
