// tssStrings.h - the message catalogue: every user-visible text of the engine, by id.
// The texts live in one table (tssStrings.cpp); a translation is a second table of the
// same shape installed with SetMessageTable, without touching any code.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "../platform/tssExport.h"

namespace tss {

enum class TMsg : uint16_t {
  msgIncludeFileExt,
  msgMainModule,
  msgErrorIndicator,
  msgFunctionAlreadyExists,
  msgScriptNotCompiled,
  msgNameRedefined,
  msgVariableNotFound,
  msgConstantReadonly,
  msgSyntaxError,
  msgSyntaxErrorLong,
  msgRuntimeError,
  msgRuntimeErrorLong,
  msgDatatypeMissing,
  msgUserBreak,
  msgInvalidDeclaration,
  cpeStringExpected,
  cpeCRightExpected,
  cpeInvalidChar,
  cpeNumberExpected,
  cpeHexDigitExpected,
  cpeNumberPointExponentExpected,
  cpeNumberExponentExpected,
  cpeNumberSignExpected,
  cpeGreaterEqualityExpected,
  cpeStringTerminationError,
  cpeInvalidHexConstant,
  cpeInvalidCharConstant,
  cpeInvalidIntegerConstant,
  cpeInvalidFloatConstant,
  cpeGreaterThanExpected,
  cpeNameOfSwitchExpected,
  cpeSemiExpected,
  cpeThenExpected,
  cpeAssignExpected,
  cpeToExpected,
  cpeDoExpected,
  cpeBrackLeftExpected,
  cpeBrackRightExpected,
  cpeNameExpected,
  cpeVariableExpected,
  cpeEqualityExpected,
  cpeExpressionExpected,
  cpeTypeExpected,
  cpeArrayIndexExpected,
  cpeArrayBracketExpected,
  cpeFunctionNotFound,
  cpeUnknownCompilerSwitch,
  cpeIncludeFileNotFound,
  cpeInvalidInstruction,
  cpeNestingTooDeep,
  rteVariableUndefined,
  rteVariableTypemismatch,
  rteFunctionUndefined,
  rteTooMuchArguments,
  rteWrongType,
  rteTooLessArguments,
  rteWrongResultType,
  rteOnEvalUndefined,
  rteBadIndex,
  rteBadDimension,
  rteInvalidArguments,
  rteBadArraytype,
  rteInvalidHandle,
  rteHandleClosed,
  rteArrayTooLarge,
  rteStringTooLong,
  rteOutputTooLong,
  rteHaltCodeRange,
  rteHeaderNameInvalid,
  rteHeaderValueInvalid,
  msgSessionSlotsRange,
  msgCryptoInitFailed,
  // Routines, CASE, TRY and RAISE.
  rteStackOverflow,
  cpeRoutineNested,
  cpeSignalOutsideLoop,
  cpeRaiseOutsideExcept,
  cpeOfExpected,
  cpeCaseLabelExpected,
  cpeCaseLabelDuplicate,
  cpeExceptExpected,
  cpeEndExpected,
  cpeColonExpected,
  cpeBeginExpected,
  cpeNameDeclaredTwice,
  // Session data, redirects, cookie options.
  rteSessionDataTooLarge,
  rteNoSession,
  rteRedirectUrlInvalid,
  rteRedirectStatusInvalid,
  rteCookieOptionInvalid,
  rteCookieSameSiteNone,
  rteRoutineNotCompiled,
  Count
};

using TMessageTable = std::array<std::string_view, size_t(TMsg::Count)>;

// The built-in (English) table.
TSS_API const TMessageTable& DefaultMessageTable();
// Installs a translation; nullptr restores the built-in table. The table must outlive
// its use. Texts already copied (by the tokenizer's graph at start-up) keep theirs.
TSS_API void SetMessageTable(const TMessageTable* table);
TSS_API std::string_view MsgText(TMsg id);

// One argument of a catalogue format: a string (%s) or an integer (%d).
struct TFmtArg {
  TFmtArg(std::string_view s) : str(s), isInt(false) {}
  TFmtArg(const std::string& s) : str(s), isInt(false) {}
  TFmtArg(const char* s) : str(s), isInt(false) {}
  TFmtArg(int v) : num(v), isInt(true) {}
  TFmtArg(long v) : num(v), isInt(true) {}
  TFmtArg(long long v) : num(v), isInt(true) {}
  std::string_view str;
  long long num = 0;
  bool isInt;
};

// Fills %s and %d placeholders in order; "%%" is a percent sign.
TSS_API std::string FormatText(std::string_view fmt, std::initializer_list<TFmtArg> args);
inline std::string FormatMsg(TMsg id, std::initializer_list<TFmtArg> args) {
  return FormatText(MsgText(id), args);
}

}  // namespace tss
