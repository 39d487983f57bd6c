// tssStateGraph.cpp - builds the tokenizer's state graph: the character classes, every
// state's transitions in test order, and the per-mode sets of the four mode transitions.
#include "tokenizer/tssStateGraph.h"

#include <stdexcept>
#include <string_view>

#include "diagnostics/tssStrings.h"

namespace tss {
namespace {

using CA = TConvertAction;
using TK = TTransitionKind;
using namespace charset;

// Lays out the tokenizer's states as a table of transitions and then flattens that table for fast
// lookup. The builder links states by pointers into the graph's own array, so a graph must stay
// where it was built. The constructor writes all the states first, then marks the self-loops that
// can be taken in runs, and last resolves each mode, state and byte to one entry, a step that
// reads those marks. StateGraph hands out one shared graph.
class TBuilder {
 public:
  TBuilder(std::array<TState, stCount>& states, std::array<std::string, stCount>& messages)
      : states_(states), messages_(messages) {}

  // The order of the calls for a state is its test order, so a narrow set must be added before a
  // wider one that overlaps it.
  void Add(TStateId in, const TCharsType& chars, TK kind, TStateId next, uint8_t options = 0,
           CA action = CA::caNone, uint8_t modeSet = msFixed) {
    TState& s = states_[in];
    // An overfull state is a mistake in the table below, and it shows as soon as the graph is
    // built.
    if (s.FCount == TState::kMaxTransitions) throw std::logic_error("tokenizer state has too many transitions");
    s.FTransitions[s.FCount++] = Make(chars, kind, next, options, action, modeSet);
  }
  // The fixed set stays empty; the characters come from the current mode's entry in ModeCharSets,
  // so in a mode that leaves that entry empty the transition matches nothing.
  void AddMode(TStateId in, uint8_t modeSet, TK kind, TStateId next, uint8_t options = 0,
               CA action = CA::caNone) {
    Add(in, kNone, kind, next, options, action, modeSet);
  }
  void Else(TStateId in, TK kind, TStateId next, uint8_t options = 0, CA action = CA::caNone) {
    states_[in].FElse = Make(kNone, kind, next, options, action, msFixed);
    states_[in].FHasElse = true;
  }
  // The text is stored in the graph, one slot per state, so a state can have only one error
  // message. No next state is set.
  void ElseError(TStateId in, TMsg msg) {
    TTransition t;
    t.FKind = TK::tkError;
    messages_[in] = std::string(MsgText(msg));
    t.FMessage = messages_[in];
    states_[in].FElse = std::move(t);
    states_[in].FHasElse = true;
  }

 private:
  TTransition Make(const TCharsType& chars, TK kind, TStateId next, uint8_t options, CA action,
                   uint8_t modeSet) {
    TTransition t;
    t.FChars = chars;
    t.FNextState = &states_[next];
    t.FKind = kind;
    t.FStart = (options & toStart) != 0;
    t.FFinal = (options & toFinal) != 0;
    t.FAction = action;
    t.FModeSet = modeSet;
    return t;
  }

  std::array<TState, stCount>& states_;
  std::array<std::string, stCount>& messages_;
};

}  // namespace

TStateGraph::TStateGraph() {
  TBuilder b(states_, messages_);
  const TK check = TK::tkCheck, seek = TK::tkSeek, consume = TK::tkConsume;
  const uint8_t start = toStart, final_ = toFinal, startFinal = toStart | toFinal;

  b.Add(stTokenStart, kBlanks, seek, stTokenStart);
  b.Add(stTokenStart, kLetter, consume, stName, start);
  b.Add(stTokenStart, kDigit, consume, stNumber, start);
  b.Add(stTokenStart, Chars("'"), seek, stString, start);
  b.Add(stTokenStart, Chars("#"), seek, stCharCode, start);
  b.Add(stTokenStart, Chars(":"), consume, stColon, start);
  b.Add(stTokenStart, Chars("*+-="), consume, stTokenStart, startFinal, CA::caName);
  b.Add(stTokenStart, Chars("]"), consume, stAfterBracket, startFinal, CA::caName);
  b.Add(stTokenStart, Chars("(),;[]}"), consume, stTokenStart, startFinal, CA::caName);
  b.Add(stTokenStart, Chars("/"), consume, stSlash, start);
  b.Add(stTokenStart, Chars("<"), consume, stLess, start);
  b.Add(stTokenStart, Chars(">"), consume, stGreater, start);
  b.Add(stTokenStart, Chars("{"), seek, stBraceComment);
  b.Add(stTokenStart, Chars("$"), consume, stHexStart, start);
  b.AddMode(stTokenStart, msCloseMarker, consume, stCloseGt, start);
  b.ElseError(stTokenStart, TMsg::cpeInvalidChar);

  b.Add(stName, kIdentChar, consume, stName);
  b.Add(stName, Chars("."), seek, stMember, final_, CA::caName);
  b.Add(stName, kDelimiter, check, stTokenStart, final_, CA::caName);
  b.ElseError(stName, TMsg::cpeInvalidChar);

  b.Add(stMember, kIdentChar, consume, stMember, start);
  b.Add(stMember, Chars("."), seek, stMember, final_, CA::caMember);
  b.Add(stMember, kDelimiter, check, stTokenStart, final_, CA::caMember);
  b.ElseError(stMember, TMsg::cpeInvalidChar);

  b.Add(stAfterBracket, Chars("."), seek, stMember);
  b.Else(stAfterBracket, check, stTokenStart);

  b.Add(stNumber, kDigit, consume, stNumber);
  b.Add(stNumber, Chars("."), consume, stNumberDot);
  b.Add(stNumber, Chars("Ee"), consume, stExponent);
  b.Add(stNumber, kDelimiter, check, stTokenStart, final_, CA::caInteger);
  b.ElseError(stNumber, TMsg::cpeNumberPointExponentExpected);

  // After a number's ".": a second "." makes the number an integer and starts the range
  // token of 10..20 (texts with ".." were errors before); anything else is as in a
  // fraction.
  b.Add(stNumberDot, Chars("."), check, stRangeDot, final_, CA::caIntegerDot);
  b.Add(stNumberDot, kDigit, consume, stFraction);
  b.Add(stNumberDot, Chars("Ee"), consume, stExponent);
  b.Add(stNumberDot, kDelimiter, check, stTokenStart, final_, CA::caFloat);
  b.ElseError(stNumberDot, TMsg::cpeNumberExponentExpected);

  b.Add(stRangeDot, Chars("."), consume, stTokenStart, startFinal, CA::caName);
  b.ElseError(stRangeDot, TMsg::cpeInvalidChar);

  b.Add(stFraction, kDigit, consume, stFraction);
  b.Add(stFraction, Chars("Ee"), consume, stExponent);
  b.Add(stFraction, kDelimiter, check, stTokenStart, final_, CA::caFloat);
  b.ElseError(stFraction, TMsg::cpeNumberExponentExpected);

  b.Add(stExponent, Chars("+-"), consume, stExponentSign);
  b.Add(stExponent, kDigit, consume, stExponentDigits);
  b.ElseError(stExponent, TMsg::cpeNumberSignExpected);

  b.Add(stExponentSign, kDigit, consume, stExponentDigits);
  b.ElseError(stExponentSign, TMsg::cpeNumberExpected);

  b.Add(stExponentDigits, kDigit, consume, stExponentDigits);
  b.Add(stExponentDigits, kDelimiter, check, stTokenStart, final_, CA::caFloat);
  b.ElseError(stExponentDigits, TMsg::cpeNumberExpected);

  b.Add(stHexStart, kHexDigit, consume, stHexDigits);
  b.ElseError(stHexStart, TMsg::cpeHexDigitExpected);

  b.Add(stHexDigits, kHexDigit, consume, stHexDigits);
  b.Add(stHexDigits, kDelimiter, check, stTokenStart, final_, CA::caHex);
  b.ElseError(stHexDigits, TMsg::cpeHexDigitExpected);

  b.Add(stString, kStringChar, consume, stString);
  b.Add(stString, Chars("'"), seek, stStringQuote);
  b.ElseError(stString, TMsg::cpeStringTerminationError);

  b.Add(stStringQuote, Chars("'"), consume, stString);
  b.Add(stStringQuote, Chars("#"), check, stTokenStart, 0, CA::caString);
  b.Add(stStringQuote, kDelimiter, check, stTokenStart, final_, CA::caString);
  b.ElseError(stStringQuote, TMsg::cpeInvalidChar);

  b.Add(stCharCode, kDigit, consume, stCharDigits);
  b.Add(stCharCode, Chars("$"), consume, stCharHexStart);
  b.ElseError(stCharCode, TMsg::cpeNumberExpected);

  b.Add(stCharDigits, kDigit, consume, stCharDigits);
  b.Add(stCharDigits, Chars("'"), check, stTokenStart, 0, CA::caChar);
  b.Add(stCharDigits, Chars("#"), check, stTokenStart, 0, CA::caChar);
  b.Add(stCharDigits, kDelimiter, check, stTokenStart, final_, CA::caChar);
  b.ElseError(stCharDigits, TMsg::cpeInvalidChar);

  b.Add(stCharHexStart, kHexDigit, consume, stCharHexDigits);
  b.ElseError(stCharHexStart, TMsg::cpeHexDigitExpected);

  b.Add(stCharHexDigits, kHexDigit, consume, stCharHexDigits);
  b.Add(stCharHexDigits, Chars("'"), check, stTokenStart, 0, CA::caCharHex);
  b.Add(stCharHexDigits, Chars("#"), check, stTokenStart, 0, CA::caCharHex);
  b.Add(stCharHexDigits, kDelimiter, check, stTokenStart, final_, CA::caCharHex);
  b.ElseError(stCharHexDigits, TMsg::cpeHexDigitExpected);

  b.Add(stColon, Chars("="), consume, stTokenStart, final_, CA::caName);
  b.Add(stColon, kOperatorFollow, check, stTokenStart, final_, CA::caName);
  b.ElseError(stColon, TMsg::cpeEqualityExpected);

  b.Add(stGreater, Chars("="), consume, stTokenStart, final_, CA::caName);
  b.Add(stGreater, kOperatorFollow, check, stTokenStart, final_, CA::caName);
  b.ElseError(stGreater, TMsg::cpeEqualityExpected);

  b.Add(stLess, Chars("="), consume, stTokenStart, final_, CA::caName);
  b.Add(stLess, Chars(">"), consume, stTokenStart, final_, CA::caName);
  b.Add(stLess, kOperatorFollow, check, stTokenStart, final_, CA::caName);
  b.ElseError(stLess, TMsg::cpeGreaterEqualityExpected);

  b.Add(stSlash, Chars("/"), seek, stLineComment);
  b.AddMode(stSlash, msSlashDash, consume, stSlashDash);
  b.Else(stSlash, check, stTokenStart, final_, CA::caName);

  // A line comment ends at the line end, whichever of CR, LF or CR LF it is: with only the
  // CR looked for, an LF file's comment would swallow the rest of the program.
  b.Add(stLineComment, Chars(std::string_view("\0\r\n", 3)), seek, stTokenStart, 0, CA::caClear);
  b.Else(stLineComment, seek, stLineComment);

  b.Add(stBraceComment, Chars("}"), seek, stTokenStart, 0, CA::caClear);
  b.Add(stBraceComment, Chars("$"), consume, stSwitchName, startFinal, CA::caName);
  b.Else(stBraceComment, seek, stBraceComment);

  b.Add(stSwitchName, kLetter, consume, stName, start);
  b.ElseError(stSwitchName, TMsg::cpeNameOfSwitchExpected);

  b.Add(stSlashDash, Chars("-"), consume, stCloseGt);
  b.ElseError(stSlashDash, TMsg::cpeInvalidChar);

  b.Add(stCloseGt, Chars(">"), consume, stHtml);
  b.ElseError(stCloseGt, TMsg::cpeGreaterThanExpected);

  b.Add(stHtml, kHtmlChar, consume, stHtml, start);
  b.Add(stHtml, Chars("<"), consume, stHtmlLess);
  b.Add(stHtml, Chars(std::string_view("\0", 1)), consume, stHtml, final_, CA::caHTML);

  b.AddMode(stHtmlLess, msAspOpen, consume, stScriptOpen, final_, CA::caHTML);
  b.AddMode(stHtmlLess, msCommentOpen, consume, stHtmlBang);
  b.Else(stHtmlLess, consume, stHtml);

  b.Add(stHtmlBang, Chars("-"), consume, stHtmlBangDash);
  b.Else(stHtmlBang, check, stHtml);

  b.Add(stHtmlBangDash, Chars("-"), consume, stScriptOpen, final_, CA::caHTML);
  b.Else(stHtmlBangDash, check, stHtml);

  b.Add(stScriptOpen, Chars("="), consume, stTokenStart, startFinal, CA::caSend);
  b.Else(stScriptOpen, check, stTokenStart);

  // Run transitions: loops with nothing else to do, all of one kind and start option in a
  // state, so that a run over any mix of their characters does what its steps would.
  for (TState& s : states_) {
    const TTransition* first = nullptr;
    auto mark = [&](TTransition& t) {
      if (t.FNextState != &s || t.FKind == check || t.FKind == TK::tkError || t.FFinal || t.FAction != CA::caNone)
        return;
      if (first == nullptr) first = &t;
      t.FRun = t.FKind == first->FKind && t.FStart == first->FStart;
    };
    for (size_t i = 0; i < s.FCount; ++i) mark(s.FTransitions[i]);
    if (s.FHasElse) mark(s.FElse);
  }
  // FindTransition's answers, filled from the transitions' sets in reverse test order so
  // that an earlier transition overwrites a later one where they overlap. Asking
  // FindTransition for every character of every state and mode instead took two thirds
  // of the start-up of a one-line script.
  for (size_t m = 0; m < kTokenizerModeCount; ++m) {
    const TModeCharSets sets = ModeCharSets(TTokenizerMode(m));
    for (TState& s : states_) {
      std::array<uint8_t, 256>& dispatch = s.FDispatch[m];
      dispatch.fill(s.FHasElse ? TState::kToElse : TState::kToNothing);
      for (size_t i = s.FCount; i-- > 0;) {
        const TTransition& t = s.FTransitions[i];
        const TCharsType& chars = t.FModeSet == msFixed ? t.FChars : sets[t.FModeSet];
        for (size_t w = 0; w < chars.size(); ++w)
          for (uint64_t bits = chars[w]; bits != 0; bits &= bits - 1)
            dispatch[w * 64 + size_t(__builtin_ctzll(bits))] = static_cast<uint8_t>(i);
      }
      for (unsigned c = 0; c < 256; ++c) {
        const TTransition* t = s.Dispatch(m, static_cast<unsigned char>(c));
        if (t != nullptr && t->FRun) s.FRunChars[m][c >> 6] |= uint64_t(1) << (c & 63);
      }
    }
  }
}

const TStateGraph& StateGraph() {
  // Built on the first call; the language makes concurrent first calls wait until it is complete.
  static const TStateGraph graph;
  return graph;
}

TModeCharSets ModeCharSets(TTokenizerMode mode) {
  // Entries not assigned below stay empty, which switches off their transitions; tmNormal assigns
  // none.
  TModeCharSets sets{};
  switch (mode) {
    case TTokenizerMode::tmNormal:
      break;
    case TTokenizerMode::tmHtmlASP:
      sets[msCloseMarker] = Chars("%");
      sets[msAspOpen] = Chars("%");
      break;
    case TTokenizerMode::tmHtmlComment:
      sets[msSlashDash] = Chars("-");
      sets[msCommentOpen] = Chars("!");
      break;
  }
  return sets;
}

}  // namespace tss
