// tssTokenizer.h - token types, tokenizer modes, the token and the tokenizer that turns
// script text (plain or embedded in HTML) into tokens on demand, with one token look-ahead.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "../diagnostics/tssErrors.h"
#include "../platform/tssExport.h"

namespace tss {

enum class TTokenType : uint8_t {
  ttNone, ttHTML, ttHTMLsemi, ttSend, ttStr, ttInt, ttFloating, ttNAME, ttMEMBER, ttSCRIPT, ttCONST,
  ttBEGIN, ttEND, ttSWITCH, ttIF, ttTHEN, ttELSE, ttWHILE, ttREPEAT, ttUNTIL, ttFOR, ttTO, ttDOWNTO,
  ttDO, ttTRUE, ttFALSE, ttAND, ttOR, ttXOR, ttDIV, ttMOD, ttNOT, ttPLUS, ttMINUS, ttTIMES, ttDIVIDE,
  ttEQ, ttNOTEQ, ttGTR, ttGTREQ, ttLESS, ttLESSEQ, ttSEMI, ttCOMMA, ttDPOINT, ttASSIGN, ttBLEFT,
  ttBRIGHT, ttALEFT, ttARIGHT, ttCRIGHT, ttVAR, ttFUNC, ttOPEN, ttINTEGER, ttFLOAT, ttSTRING,
  ttBOOLEAN, ttADD, ttMULT, ttARRAY, ttVOID, ttALL,
  // The ".." of a CASE label range, as in 10..20 (the second dot; the first ends the number).
  ttRange
};
inline constexpr int kTokenTypeCount = int(TTokenType::ttRange) + 1;

// "ttNAME" and so on; "?" for a value outside the enumeration.
TSS_API const char* TokenTypeName(TTokenType t);

enum class TTokenizerMode : uint8_t { tmNormal, tmHtmlASP, tmHtmlComment };
inline constexpr size_t kTokenizerModeCount = 3;

// A set of the 256 byte values; bit n of the map stands for character n.
using TCharsType = std::array<uint64_t, 4>;
// A tokenizer's own character sets for the mode-dependent transitions of the graph,
// indexed by the transition's mode-set number (1..4; 0 is unused).
using TModeCharSets = std::array<TCharsType, 5>;

struct TToken {
  TTokenType FTyp = TTokenType::ttNone;
  TScriptPos FPos;
  std::string FString;
  double FFloat = 0.0;
  int32_t FInteger = 0;
};

struct TState;

class TSS_API TTokenizer {
 public:
  TTokenizer(std::string_view text, std::string_view fileName, TTokenizerMode mode);
  virtual ~TTokenizer();
  TTokenizer(const TTokenizer&) = delete;
  TTokenizer& operator=(const TTokenizer&) = delete;

  // Drops the current token and makes the look-ahead token, or else a newly scanned one,
  // current (none at the end of the text).
  void ReadToken() {
    hasToken_ = false;
    if (hasNext_) {
      // The look-ahead slot is refilled before it is read again, so only the string
      // trades places (keeping both slots' storage); the rest is copied.
      token_.FTyp = next_.FTyp;
      token_.FPos = next_.FPos;
      token_.FFloat = next_.FFloat;
      token_.FInteger = next_.FInteger;
      token_.FString.swap(next_.FString);
      hasNext_ = false;
      hasToken_ = true;
    } else {
      hasToken_ = ConsumeToken(token_);
    }
  }
  // Scans the look-ahead token unless there is one.
  void ReadNextToken() {
    if (!hasNext_) hasNext_ = ConsumeToken(next_);
  }
  // The current token, or nullptr; never reads. Valid until the next ReadToken/TestDelete.
  TToken* GetToken() { return hasToken_ ? &token_ : nullptr; }

  // Reads a token if there is none; false at the end of the text, leaving FTokenPos.
  // Otherwise FTokenPos becomes the token's position and the result says whether it has
  // type t; the token stays current.
  bool Test(TTokenType t) {
    if (!hasToken_) ReadToken();
    if (!hasToken_) return false;
    FTokenPos = token_.FPos;
    return token_.FTyp == t;
  }
  // Test, and on success drops the token.
  bool TestDelete(TTokenType t) {
    if (!Test(t)) return false;
    hasToken_ = false;
    return true;
  }
  // Whether the look-ahead token (read if needed) exists and has type t; changes neither
  // the current token nor FTokenPos.
  bool NextTest(TTokenType t) {
    ReadNextToken();
    return hasNext_ && next_.FTyp == t;
  }
  bool HasTokens() {
    if (!hasToken_) ReadToken();
    return hasToken_;
  }

  [[noreturn]] void ScanError(std::string msg);

  TTokenizerMode Mode() const { return mode_; }

  TScriptPos FTokenPos;  // position of the token Test examined last; ScanError reports it
  TScriptPos FPos;       // scan position of the next character (Pos, Line, Col from 1)

 protected:
  // Scans one token into `into`; false, with `into` meaningless, at the end of the text.
  virtual bool ConsumeToken(TToken& into);
  virtual TTokenType NameToType(std::string_view text);

 private:
  int ScanStart(TToken& tok, const TState*& s, size_t& collected);
  void StartToken(TToken& tok, int32_t pos, int32_t line, int32_t col) const;
  [[gnu::noinline]] bool ScanGraph(TToken& tok, const TState* s, size_t collected);
  void Convert(TToken& tok, uint8_t action, std::string_view text);
  char* GrowBuffer(size_t used);

  // Current and look-ahead tokens live inline and keep their string capacity; a flag
  // says whether the slot holds a token.
  TToken token_;
  TToken next_;
  bool hasToken_ = false;
  bool hasNext_ = false;
  TTokenizerMode mode_;
  const TState* state_;
  const TState* tokenStart_;  // where the scanner's shortcuts apply
  int8_t plainNames_ = -1;    // whether NameToType is this class's own; -1: not yet known
  std::string text_;    // the text followed by CR, LF, #0, then padding
  int32_t scanLength_ = 0;  // the text with CR, LF, #0: what is scanned
  std::string buffer_;  // storage for the characters collected for a token; only grows
  // The registry this tokenizer registered in; unset token positions copy its ZeroPos.
  std::shared_ptr<TErrorStrings> registry_;
};

}  // namespace tss
