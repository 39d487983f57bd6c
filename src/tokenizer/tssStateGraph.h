// tssStateGraph.h - the tokenizer's state graph: character classes, transitions and the
// 31 states, built once and shared read-only by every tokenizer on every thread.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/tssTokenizer.h"

namespace tss {

enum class TConvertAction : uint8_t {
  caNone, caClear, caHTML, caSend, caName, caMember, caHex, caInteger, caFloat, caChar, caCharHex, caString
};

// The low bit advances the scan position and the next one collects the character, so a
// step tests bits instead of comparing kinds.
enum class TTransitionKind : uint8_t { tkCheck = 0, tkSeek = 1, tkConsume = 3, tkError = 4 };

enum TTransitionOption : uint8_t { toStart = 1, toFinal = 2 };

// Four transitions take their characters from the scanning tokenizer's mode instead of
// from the shared graph; FModeSet names which of the tokenizer's sets (0: FChars).
enum TModeSet : uint8_t { msFixed = 0, msCloseMarker = 1, msSlashDash = 2, msAspOpen = 3, msCommentOpen = 4 };

constexpr bool InChars(const TCharsType& set, unsigned char c) {
  return (set[c >> 6] >> (c & 63)) & 1u;
}

struct TState;

struct TTransition {
  TCharsType FChars{};
  const TState* FNextState = nullptr;
  TTransitionKind FKind = TTransitionKind::tkCheck;
  bool FStart = false;
  bool FFinal = false;
  TConvertAction FAction = TConvertAction::caNone;
  uint8_t FModeSet = msFixed;
  std::string FMessage;  // error transitions: the catalogue text current at start-up
};

struct TState {
  std::vector<TTransition> FTransitions;
  bool FHasElse = false;
  TTransition FElse;

  // First transition, in order, whose set holds c; else the else transition; nullptr
  // when the state has neither (the graph never leaves a character uncovered).
  const TTransition* FindTransition(unsigned char c, const TModeCharSets& modeSets) const {
    for (const TTransition& t : FTransitions) {
      const TCharsType& set = t.FModeSet == msFixed ? t.FChars : modeSets[t.FModeSet];
      if (InChars(set, c)) return &t;
    }
    return FHasElse ? &FElse : nullptr;
  }
};

enum TStateId : uint8_t {
  stTokenStart, stName, stMember, stAfterBracket, stNumber, stFraction, stExponent, stExponentSign,
  stExponentDigits, stHexStart, stHexDigits, stString, stStringQuote, stCharCode, stCharDigits,
  stCharHexStart, stCharHexDigits, stColon, stGreater, stLess, stSlash, stLineComment, stBraceComment,
  stSwitchName, stSlashDash, stCloseGt,
  stHtml, stHtmlLess, stHtmlBang, stHtmlBangDash, stScriptOpen,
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
};

// Built on first use; safe to call from any thread.
const TStateGraph& StateGraph();

// The four mode-dependent character sets of a mode, indexed by TModeSet.
TModeCharSets ModeCharSets(TTokenizerMode mode);

}  // namespace tss
