// tssStateGraph.h - the tokenizer's state graph: character classes, transitions and the
// 31 states, built once and shared read-only by every tokenizer on every thread.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tokenizer/tssTokenizer.h"

namespace tss {

// The character classes the graph is built from; the scanner's shortcuts test the same.
namespace charset {

constexpr TCharsType Chars(std::string_view list) {
  TCharsType s{};
  for (char ch : list) {
    const auto c = static_cast<unsigned char>(ch);
    s[c >> 6] |= uint64_t(1) << (c & 63);
  }
  return s;
}

constexpr TCharsType Range(unsigned char from, unsigned char to) {
  TCharsType s{};
  for (unsigned c = from; c <= to; ++c) s[c >> 6] |= uint64_t(1) << (c & 63);
  return s;
}

constexpr TCharsType operator|(TCharsType a, const TCharsType& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] |= b[i];
  return a;
}

constexpr TCharsType Complement(TCharsType a) {
  for (uint64_t& w : a) w = ~w;
  return a;
}

// Character classes. #0 counts as blank and as delimiter so that the terminating #0
// after the text ends any token.
inline constexpr TCharsType kNone{};
inline constexpr TCharsType kBlanks = Chars(std::string_view("\0\t\n\r ", 5));
inline constexpr TCharsType kLetter = Range('A', 'Z') | Range('a', 'z') | Chars("_");
inline constexpr TCharsType kDigit = Range('0', '9');
inline constexpr TCharsType kHexDigit = kDigit | Range('A', 'F') | Range('a', 'f');
inline constexpr TCharsType kIdentChar = kDigit | kLetter;
inline constexpr TCharsType kDelimiter = kBlanks | Chars("%()*+,-/:;<=>[]}");
inline constexpr TCharsType kOperatorFollow = kBlanks | Chars("#$%'()*+,-/:;<=>[]_}") | kDigit | kLetter;
// A string ends at its line: a line break inside one is written #13#10 or #10.
inline constexpr TCharsType kStringChar = Complement(Chars("\r\n'"));
inline constexpr TCharsType kHtmlChar = Complement(Chars(std::string_view("\0<", 2)));

constexpr bool Has(const TCharsType& s, unsigned char c) { return (s[c >> 6] >> (c & 63)) & 1u; }

}  // namespace charset

enum class TConvertAction : uint8_t {
  caNone, caClear, caHTML, caSend, caName, caMember, caHex, caInteger, caFloat, caChar, caCharHex, caString,
  caIntegerDot  // an integer followed by the ".." of a range: its text ends in the first dot
};

// The low bit advances the scan position and the next one collects the character, so a
// step tests bits instead of comparing kinds.
enum class TTransitionKind : uint8_t { tkCheck = 0, tkSeek = 1, tkConsume = 3, tkError = 4 };

enum TTransitionOption : uint8_t { toStart = 1, toFinal = 2 };

// Four transitions take their characters from the scanning tokenizer's mode instead of
// from the shared graph; FModeSet names which of the tokenizer's sets (0: FChars).
enum TModeSet : uint8_t { msFixed = 0, msCloseMarker = 1, msSlashDash = 2, msAspOpen = 3, msCommentOpen = 4 };

struct TState;

struct TTransition {
  TCharsType FChars{};
  const TState* FNextState = nullptr;
  TTransitionKind FKind = TTransitionKind::tkCheck;
  bool FStart = false;
  bool FFinal = false;
  TConvertAction FAction = TConvertAction::caNone;
  uint8_t FModeSet = msFixed;
  // A transition looping back to its state with nothing else to do, of the same kind as
  // every other such transition of the state: after it the scanner may stay in the state
  // for the whole run of characters that lead to one of them (the state's FRunChars).
  bool FRun = false;
  // Error transitions: the catalogue text current at start-up, held by the graph.
  std::string_view FMessage;

  // A mode transition's characters are the scanning tokenizer's, never the graph's.
  bool Accepts(unsigned char c, const TModeCharSets& modeSets) const {
    const unsigned w = c >> 6;
    const uint64_t word = FModeSet == msFixed ? FChars[w] : modeSets[FModeSet][w];
    return (word >> (c & 63)) & 1u;
  }
};

// Transitions are held inline, in the order they are tested.
struct TState {
  static constexpr size_t kMaxTransitions = 15;
  std::array<TTransition, kMaxTransitions> FTransitions;
  uint8_t FCount = 0;
  bool FHasElse = false;
  TTransition FElse;

  // First transition, in order, whose set holds c; else the else transition; nullptr
  // when the state has neither (the graph leaves no character uncovered).
  const TTransition* FindTransition(unsigned char c, const TModeCharSets& modeSets) const {
    for (size_t i = 0; i < FCount; ++i)
      if (FTransitions[i].Accepts(c, modeSets)) return &FTransitions[i];
    return FHasElse ? &FElse : nullptr;
  }

  // FindTransition's answer for every mode and character, worked out once with the graph:
  // scanning a character is then one table read instead of a walk over the transitions.
  static constexpr uint8_t kToElse = 0xFE, kToNothing = 0xFF;
  std::array<std::array<uint8_t, 256>, kTokenizerModeCount> FDispatch{};

  // Per mode, the characters whose transition is a run transition (FRun).
  std::array<TCharsType, kTokenizerModeCount> FRunChars{};

  const TTransition* Dispatch(size_t mode, unsigned char c) const {
    const uint8_t i = FDispatch[mode][c];
    if (i < kMaxTransitions) [[likely]] return &FTransitions[i];
    return i == kToElse ? &FElse : nullptr;
  }
};

enum TStateId : uint8_t {
  stTokenStart, stName, stMember, stAfterBracket, stNumber, stFraction, stExponent, stExponentSign,
  stExponentDigits, stHexStart, stHexDigits, stString, stStringQuote, stCharCode, stCharDigits,
  stCharHexStart, stCharHexDigits, stColon, stGreater, stLess, stSlash, stLineComment, stBraceComment,
  stSwitchName, stSlashDash, stCloseGt,
  stHtml, stHtmlLess, stHtmlBang, stHtmlBangDash, stScriptOpen,
  // A number's "." (a fraction, or the first dot of a range such as 10..20) and the
  // second dot of a range.
  stNumberDot, stRangeDot,
  stCount
};

class TStateGraph {
 public:
  TStateGraph();
  TStateGraph(const TStateGraph&) = delete;
  TStateGraph& operator=(const TStateGraph&) = delete;
  const TState& State(TStateId id) const { return states_[id]; }
  static constexpr int StateCount() { return stCount; }

 private:
  std::array<TState, stCount> states_;
  std::array<std::string, stCount> messages_;  // texts of the error transitions
};

// Built on first use; safe to call from any thread.
const TStateGraph& StateGraph();

// The four mode-dependent character sets of a mode, indexed by TModeSet.
TModeCharSets ModeCharSets(TTokenizerMode mode);

}  // namespace tss
