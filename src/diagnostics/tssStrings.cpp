// tssStrings.cpp - the English message table and the placeholder filler.
// Inner double quotes are part of the texts; keep them byte for byte.
#include "diagnostics/tssStrings.h"

#include <atomic>

namespace tss {
namespace {

constexpr TMessageTable kEnglish = {
    "tss",                                                            // msgIncludeFileExt
    "*MainModule*",                                                   // msgMainModule
    "@ERR@",                                                          // msgErrorIndicator
    "A function with this name (\"%s\") is already existing",         // msgFunctionAlreadyExists
    "Script isn't compiled!",                                         // msgScriptNotCompiled
    "Variable/Constant %s already defined",                           // msgNameRedefined
    "No Variable defined with this name: \"%s\"",                     // msgVariableNotFound
    "Can't assign a value to the constant \"%s\"",                    // msgConstantReadonly
    "Syntaxerror: %s [line: %d, column: %d]",                         // msgSyntaxError
    "Syntaxerror: %s [line: %d, column: %d, file: %s]",               // msgSyntaxErrorLong
    "Runtimeerror: %s [line: %d, column: %d]",                        // msgRuntimeError
    "Runtimeerror: %s [line: %d, column: %d, file: %s]",              // msgRuntimeErrorLong
    "Invalid type: %s!",                                              // msgDatatypeMissing
    "Script stopped.",                                                // msgUserBreak
    "Invalid expression for declaration \"%s\"",                      // msgInvalidDeclaration
    "Expected a string",                                              // cpeStringExpected
    "\"}\" expected",                                                 // cpeCRightExpected
    "Invalid character",                                              // cpeInvalidChar
    "Number expected",                                                // cpeNumberExpected
    "Hexadecimal digit expected",                                     // cpeHexDigitExpected
    "Number, point or exponent expected",                             // cpeNumberPointExponentExpected
    "Number or exponent expected",                                    // cpeNumberExponentExpected
    "Number or minus expected",                                       // cpeNumberSignExpected
    "\">\" or \"=\" expected",                                        // cpeGreaterEqualityExpected
    "End of string constant not found (end of line)",                 // cpeStringTerminationError
    "Invalid hexadezimal constant \"%s\"",                            // cpeInvalidHexConstant
    "Invalid char constant \"%s\"",                                   // cpeInvalidCharConstant
    "Invalid integer constant \"%s\"",                                // cpeInvalidIntegerConstant
    "Invalid floating point constant \"%s\"",                         // cpeInvalidFloatConstant
    "> expected",                                                     // cpeGreaterThanExpected
    "Name of compiler switch expected",                               // cpeNameOfSwitchExpected
    "\";\" expected.",                                                // cpeSemiExpected
    "THEN expected.",                                                 // cpeThenExpected
    "\":=\" expected.",                                               // cpeAssignExpected
    "TO expected.",                                                   // cpeToExpected
    "DO expected.",                                                   // cpeDoExpected
    "\"(\" expected.",                                                // cpeBrackLeftExpected
    "\")\" expected.",                                                // cpeBrackRightExpected
    "Name expected",                                                  // cpeNameExpected
    "Variable expected.",                                             // cpeVariableExpected
    "\"=\" expected.",                                                // cpeEqualityExpected
    "Expression expected.",                                           // cpeExpressionExpected
    "Name of a type or \")\" expected",                               // cpeTypeExpected
    "Array index expected",                                           // cpeArrayIndexExpected
    "Closing bracket \"]\" expected",                                 // cpeArrayBracketExpected
    "Function %s not found",                                          // cpeFunctionNotFound
    "Unknown compiler switch: \"%s\"",                                // cpeUnknownCompilerSwitch
    "Include file \"%s\" not found!",                                 // cpeIncludeFileNotFound
    "Invalid Instruction.",                                           // cpeInvalidInstruction
    "Nesting too deep (more than %d levels)",                         // cpeNestingTooDeep
    "Variable %s is not defined.",                                    // rteVariableUndefined
    "Variable %s expects type %s instead of type %s.",                // rteVariableTypemismatch
    "Function %s is not defined",                                     // rteFunctionUndefined
    "Too many arguments for function %s!",                            // rteTooMuchArguments
    "Funktion %s expects type %s instead of type %s at argument %d",  // rteWrongType
    "Not enough arguments for function %s (%d instead of %d).",       // rteTooLessArguments
    "Function %s returns type %s instead of %s",                      // rteWrongResultType
    "Can't evaluate function %s. Event OnEval/OnExEval not definied!",  // rteOnEvalUndefined
    "Array index (%d) out of bounds (dimension %d has bounds [0..%d])",  // rteBadIndex
    "Bad number of indices (%d instead of %d)",                       // rteBadDimension
    "The arguments don't fit to a parameter pattern:\n\rArguments: %s\n\rParameter patterns:\n\r%s\n\rFunction: %s",  // rteInvalidArguments
    "Bad array type! (%s) Only basic types allowed.",                 // rteBadArraytype
    "Invalid Handle.",                                                // rteInvalidHandle
    "Handle Closed.",                                                 // rteHandleClosed
    "Array too large (%s elements)",                                  // rteArrayTooLarge
    "String too long (limit %d bytes)",                               // rteStringTooLong
    "Output too long (limit %d bytes)",                               // rteOutputTooLong
    "Halt code %d is outside 0..255",                                 // rteHaltCodeRange
    "%s: invalid %s name (not an HTTP token)",                        // rteHeaderNameInvalid
    "%s: invalid character in the %s value",                          // rteHeaderValueInvalid
    "Session slots must be between 1 and 999, not %d",               // msgSessionSlotsRange
    "The crypto library could not be initialised",                    // msgCryptoInitFailed
    "Stack overflow in %s",                                           // rteStackOverflow
    "Routine %s is declared inside another routine",                  // cpeRoutineNested
    "%s outside of a loop in routine %s",                             // cpeSignalOutsideLoop
    "RAISE without an expression outside of an EXCEPT block",         // cpeRaiseOutsideExcept
    "OF expected.",                                                   // cpeOfExpected
    "Integer or string constant expected",                            // cpeCaseLabelExpected
    "Case label %s is used twice",                                    // cpeCaseLabelDuplicate
    "EXCEPT or FINALLY expected.",                                    // cpeExceptExpected
    "END expected.",                                                  // cpeEndExpected
    "\":\" expected.",                                                // cpeColonExpected
    "BEGIN expected.",                                                // cpeBeginExpected
    "%s is declared twice",                                           // cpeNameDeclaredTwice
    "%s: the session's data would pass %d bytes",                     // rteSessionDataTooLarge
    "%s: this request has no session (every session slot is in use)",  // rteNoSession
    "Redirect: the URL is empty or holds a control character",       // rteRedirectUrlInvalid
    "Redirect: %d is not a redirect status (301, 302, 303, 307 or 308)",  // rteRedirectStatusInvalid
    "Cookie: invalid option \"%s\" (Path=/..., Domain=..., Secure, HttpOnly, SameSite=Strict|Lax|None)",  // rteCookieOptionInvalid
    "Cookie: SameSite=None needs Secure",                             // rteCookieSameSiteNone
    "Routine %s is called before its declaration is compiled",       // rteRoutineNotCompiled
};
static_assert(kEnglish.size() == size_t(TMsg::Count));

// Never null: it starts at the built-in table and SetMessageTable replaces null with it, so
// MsgText dereferences it without a check. The initial value is a constant, so the initialisers of
// other static objects can already look up texts.
std::atomic<const TMessageTable*> gTable{&kEnglish};

}  // namespace

// Gives the built-in table whatever is installed at the moment, for example as the start of a copy
// in which some texts are replaced.
const TMessageTable& DefaultMessageTable() { return kEnglish; }

// Stores only the pointer, with no copy of the table. The release store pairs with the acquire
// load in MsgText: a thread that sees the new pointer also sees the texts written into the table
// before it was installed.
void SetMessageTable(const TMessageTable* table) {
  gTable.store(table ? table : &kEnglish, std::memory_order_release);
}

// Reads the pointer on each call, so a new table counts from the next lookup on, while views
// handed out earlier still point to the old table's texts. The id isn't checked and must be below
// TMsg::Count.
std::string_view MsgText(TMsg id) {
  return (*gTable.load(std::memory_order_acquire))[size_t(id)];
}

// Builds the result in one pass over fmt, taking the next argument at each %s or %d. Inserted text
// isn't scanned again, so a percent sign in a script name stays as it is. "Bad number of indices
// (%d instead of %d)" with 1 and 2 gives "Bad number of indices (1 instead of 2)". Arguments left
// over at the end are ignored.
std::string FormatText(std::string_view fmt, std::initializer_list<TFmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign that ends the format has no letter after it; the length check copies it and
    // keeps fmt[i + 1] below in range.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char t = fmt[i + 1];
    if (t == '%') {
      out += '%';
      ++i;
    } else if (t == 's' || t == 'd') {
      // Steps over the letter before the argument is looked for, so a placeholder with no argument
      // left vanishes as a whole: "a%sb" without arguments gives "ab".
      ++i;
      if (next == args.end()) continue;
      const TFmtArg& a = *next++;
      // The kind of the argument decides, not the letter: an integer given for %s is written as
      // digits, and a string given for %d is copied.
      if (a.isInt)
        out += std::to_string(a.num);
      else
        out.append(a.str);
    } else {
      // Only the percent sign is copied here; the next turn of the loop copies the character after
      // it, so "%x" comes out unchanged.
      out += c;
    }
  }
  return out;
}

}  // namespace tss
