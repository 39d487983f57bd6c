// tssTokenizer.cpp - the token stream: runs the shared state graph over the text, converts
// collected characters into token values, and offers Test/TestDelete/NextTest look-ahead.
#include "tokenizer/tssTokenizer.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>
#include <typeinfo>

#include "tokenizer/tssStateGraph.h"

namespace tss {
namespace {

using TT = TTokenType;
using CA = TConvertAction;

constexpr const char* kTokenTypeNames[kTokenTypeCount] = {
    "ttNone", "ttHTML", "ttHTMLsemi", "ttSend", "ttStr", "ttInt", "ttFloating", "ttNAME", "ttMEMBER",
    "ttSCRIPT", "ttCONST", "ttBEGIN", "ttEND", "ttSWITCH", "ttIF", "ttTHEN", "ttELSE", "ttWHILE",
    "ttREPEAT", "ttUNTIL", "ttFOR", "ttTO", "ttDOWNTO", "ttDO", "ttTRUE", "ttFALSE", "ttAND", "ttOR",
    "ttXOR", "ttDIV", "ttMOD", "ttNOT", "ttPLUS", "ttMINUS", "ttTIMES", "ttDIVIDE", "ttEQ", "ttNOTEQ",
    "ttGTR", "ttGTREQ", "ttLESS", "ttLESSEQ", "ttSEMI", "ttCOMMA", "ttDPOINT", "ttASSIGN", "ttBLEFT",
    "ttBRIGHT", "ttALEFT", "ttARIGHT", "ttCRIGHT", "ttVAR", "ttFUNC", "ttOPEN", "ttINTEGER", "ttFLOAT",
    "ttSTRING", "ttBOOLEAN", "ttADD", "ttMULT", "ttARRAY", "ttVOID", "ttALL", "ttRange"};

// Positions are 32-bit and the scan position may run one past the three appended
// characters, so the text must leave that much room.
constexpr size_t kMaxTextLength = size_t(INT32_MAX) - 4;

// Runs of collected characters are copied in blocks of this size, so the text carries
// that many padding bytes after its end and the collect buffer that much spare room.
constexpr size_t kCopyBlock = 16;

// Keywords and operators are at most seven characters, so an upper-cased name packs
// into one integer (its length in the top byte) and the lookup is one probe of a
// collision-free hash table.
constexpr uint64_t Pack(std::string_view s) {
  uint64_t k = uint64_t(s.size()) << 56;
  for (size_t i = 0; i < s.size(); ++i) k |= uint64_t(static_cast<unsigned char>(s[i])) << (8 * i);
  return k;
}

struct TKeyword {
  std::string_view text;
  TT type;
};

constexpr TKeyword kKeywords[] = {
    {"ADD", TT::ttADD},         {"ALL", TT::ttALL},       {"AND", TT::ttAND},         {"ARRAY", TT::ttARRAY},
    {"BEGIN", TT::ttBEGIN},     {"BOOLEAN", TT::ttBOOLEAN}, {"CONST", TT::ttCONST},   {"DIV", TT::ttDIV},
    {"DO", TT::ttDO},           {"DOWNTO", TT::ttDOWNTO}, {"ELSE", TT::ttELSE},       {"END", TT::ttEND},
    {"FALSE", TT::ttFALSE},     {"FLOAT", TT::ttFLOAT},   {"FOR", TT::ttFOR},         {"FUNC", TT::ttFUNC},
    {"IF", TT::ttIF},           {"INTEGER", TT::ttINTEGER}, {"MOD", TT::ttMOD},       {"MULT", TT::ttMULT},
    {"NOT", TT::ttNOT},         {"OPEN", TT::ttOPEN},     {"OR", TT::ttOR},           {"REPEAT", TT::ttREPEAT},
    {"SCRIPT", TT::ttSCRIPT},   {"STRING", TT::ttSTRING}, {"THEN", TT::ttTHEN},       {"TO", TT::ttTO},
    {"TRUE", TT::ttTRUE},       {"UNTIL", TT::ttUNTIL},   {"VAR", TT::ttVAR},         {"VOID", TT::ttVOID},
    {"WHILE", TT::ttWHILE},     {"XOR", TT::ttXOR},       {"+", TT::ttPLUS},          {"-", TT::ttMINUS},
    {"*", TT::ttTIMES},         {"/", TT::ttDIVIDE},      {"=", TT::ttEQ},            {"<>", TT::ttNOTEQ},
    {">", TT::ttGTR},           {">=", TT::ttGTREQ},      {"<", TT::ttLESS},          {"<=", TT::ttLESSEQ},
    {";", TT::ttSEMI},          {",", TT::ttCOMMA},       {":", TT::ttDPOINT},        {":=", TT::ttASSIGN},
    {"(", TT::ttBLEFT},         {")", TT::ttBRIGHT},      {"[", TT::ttALEFT},         {"]", TT::ttARIGHT},
    {"}", TT::ttCRIGHT},        {"$", TT::ttSWITCH},
    // Only the state after a number's "." makes a lone "." a token: the range of 10..20.
    {".", TT::ttRange},
};

constexpr int kHashBits = 8;

struct TKeywordTable {
  uint64_t multiplier = 0;
  uint64_t keys[1 << kHashBits] = {};
  TT types[1 << kHashBits] = {};
  constexpr size_t Slot(uint64_t key) const { return size_t((key * multiplier) >> (64 - kHashBits)); }
};

// Searches, at compile time, for a multiplier under which no two keys share a slot.
constexpr TKeywordTable MakeKeywordTable() {
  TKeywordTable t;
  uint64_t candidate = 0x9E3779B97F4A7C15ull;
  for (;;) {
    t.multiplier = candidate | 1;
    bool used[1 << kHashBits] = {};
    bool ok = true;
    for (const TKeyword& k : kKeywords) {
      const size_t slot = t.Slot(Pack(k.text));
      if (used[slot]) {
        ok = false;
        break;
      }
      used[slot] = true;
    }
    if (ok) break;
    candidate = candidate * 6364136223846793005ull + 1442695040888963407ull;
  }
  for (size_t i = 0; i < (1u << kHashBits); ++i) t.types[i] = TT::ttNAME;
  for (const TKeyword& k : kKeywords) {
    t.keys[t.Slot(Pack(k.text))] = Pack(k.text);
    t.types[t.Slot(Pack(k.text))] = k.type;
  }
  return t;
}

constexpr TKeywordTable kKeywordTable = MakeKeywordTable();

// Classes of the characters at the start of a token, for the shortcuts the scanner takes
// through the graph there; they are the graph's own classes.
enum : uint8_t { kfBlank = 1, kfLetter = 2, kfIdent = 4, kfDigit = 8, kfDelimiter = 16, kfSingle = 32 };

// The one-character tokens after which the graph is back at the start of a token.
constexpr TCharsType kSingleTokens = charset::Chars("*+-=(),;[}");

constexpr std::array<uint8_t, 256> MakeStartClasses() {
  using namespace charset;
  std::array<uint8_t, 256> k{};
  for (unsigned i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    k[i] = uint8_t((Has(kBlanks, c) ? kfBlank : 0) | (Has(kLetter, c) ? kfLetter : 0) |
                   (Has(kIdentChar, c) ? kfIdent : 0) | (Has(kDigit, c) ? kfDigit : 0) |
                   (Has(kDelimiter, c) ? kfDelimiter : 0) | (Has(kSingleTokens, c) ? kfSingle : 0));
  }
  return k;
}

constexpr std::array<uint8_t, 256> kStartClass = MakeStartClasses();

// The keyword or operator whose 1 to 7 characters are the low bytes of `bytes`, else
// ttNAME.
inline TT KeywordType(uint64_t bytes, size_t n) {
  // Upper-cases the ASCII letters of all bytes at once: a byte gets 0x20 subtracted when
  // it lies in 'a'..'z'.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t low7 = bytes & ~kHigh;
  const uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
  const uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;
  const uint64_t lower = atLeastA & ~aboveZ & ~bytes & kHigh;
  const uint64_t key = (bytes - (lower >> 2)) | (uint64_t(n) << 56);
  const size_t slot = kKeywordTable.Slot(key);
  return kKeywordTable.keys[slot] == key ? kKeywordTable.types[slot] : TT::ttNAME;
}

// The scan position after the character at pos (1-based in text). A line ends at CR LF,
// at a lone CR or at a lone LF. The line is counted at the CR of a CR LF and the LF
// after it takes neither line nor column, so CR LF texts keep the positions they had
// when only the CR was looked for.
TSS_HOT_INLINE void Advance(const unsigned char* text, int32_t& pos, int32_t& line, int32_t& col) {
  const unsigned char c = text[pos - 1];
  if (c == '\r' || (c == '\n' && (pos == 1 || text[pos - 2] != '\r'))) {
    ++line;
    col = 1;
  } else if (c != '\n') {
    ++col;
  }
  ++pos;
}

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }

// One out-of-line append into the slot's kept storage, then the case in place.
void AssignUpper(std::string& out, std::string_view in) {
  out.clear();
  out.append(in);
  for (char& c : out) c = UpperAscii(c);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Digits as the graph collected them; false when the value exceeds `limit`. Leading zeros
// add no bits, so $00000001 is a valid constant.
bool ParseHex(std::string_view digits, uint32_t limit, uint32_t& out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 16 + uint64_t(HexValue(c));
    if (v > limit) return false;
  }
  out = uint32_t(v);
  return true;
}

bool ParseDecimal(std::string_view digits, uint32_t limit, uint32_t& out) {
  uint32_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || v > limit) return false;
  out = v;
  return true;
}

// Whether an out-of-range decimal text (digits, optional fraction, optional exponent)
// is too small rather than too large: the sign of its decimal magnitude decides.
bool IsUnderflow(std::string_view s) {
  size_t i = 0;
  long long magnitude = 0;
  bool found = false;
  long long intDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (!found && s[i] != '0') {
      found = true;
      magnitude = -intDigits;  // completed once the integer part's length is known
    }
    ++intDigits;
    ++i;
  }
  if (found) magnitude += intDigits - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    long long frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++frac;
      if (!found && s[i] != '0') {
        found = true;
        magnitude = -frac;
      }
      ++i;
    }
  }
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (exponent < 1000000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent < 0;
}

bool ParseFloat(std::string_view s, double& out) {
  double v = 0.0;
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v, std::chars_format::general);
  if (r.ptr != end) return false;
  if (r.ec == std::errc()) {
    out = v;
    return true;
  }
  // A value too small for a double reads as zero, as storing it into one would give.
  if (r.ec == std::errc::result_out_of_range && IsUnderflow(s)) {
    out = 0.0;
    return true;
  }
  return false;
}

bool StartsWith(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }
bool EndsWith(std::string_view t, std::string_view p) {
  return t.size() >= p.size() && t.substr(t.size() - p.size()) == p;
}

// The collected passage without the closing marker it starts with and the opening marker
// it ends with; the tests look at the text as collected.
std::string_view StripMarkers(std::string_view t) {
  const size_t n = t.size();
  if (StartsWith(t, "%>")) {
    t = EndsWith(t, "<%") ? t.substr(2, n >= 4 ? n - 4 : 0) : t.substr(2);
  } else if (StartsWith(t, "/-->")) {
    t = EndsWith(t, "<!--") ? t.substr(4, n >= 8 ? n - 8 : 0) : t.substr(4);
  } else if (EndsWith(t, "<%")) {
    t.remove_suffix(2);
  } else if (EndsWith(t, "<!--")) {
    t.remove_suffix(4);
  }
  if (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  return t;
}

[[noreturn]] [[gnu::cold]] void RaiseStepError(const TTransition& t, unsigned char c, const TScriptPos& pos) {
  const char ch = static_cast<char>(c);
  throw ESyntaxError(FormatText("%s (\"%s\", %d)", {t.FMessage, std::string_view(&ch, 1), int(c)}), pos);
}

[[noreturn]] [[gnu::cold]] void RaiseConversion(TMsg id, std::string_view text, const TScriptPos& pos) {
  RaiseSyntax(id, {text}, pos);
}

}  // namespace

const char* TokenTypeName(TTokenType t) {
  const auto i = size_t(t);
  return i < size_t(kTokenTypeCount) ? kTokenTypeNames[i] : "?";
}

TTokenizer::TTokenizer(std::string_view text, std::string_view fileName, TTokenizerMode mode)
    : mode_(mode),
      state_(&StateGraph().State(mode == TTokenizerMode::tmNormal ? stTokenStart : stHtml)),
      tokenStart_(&StateGraph().State(stTokenStart)) {
  if (text.size() > kMaxTextLength) RaisePlain(TMsg::rteStringTooLong, {int(kMaxTextLength)});
  text_.reserve(text.size() + 3 + kCopyBlock);
  text_.append(text);
  text_.append("\r\n\0", 3);
  scanLength_ = int32_t(text_.size());
  text_.append(kCopyBlock, '\0');
  buffer_.resize(64);

  registry_ = CurrentErrorStrings();
  const int textIndex = registry_->Register(std::string(text));
  const int fileIndex = registry_->Register(std::string(fileName));
  registry_->ZeroPos.TextIndex = textIndex;
  registry_->ZeroPos.FileIndex = fileIndex;
  FPos = registry_->ZeroPos;
  FPos.Pos = FPos.Line = FPos.Col = 1;
  // An editor's UTF-8 byte-order mark is no part of the script: neither output nor a
  // token, and line 1's columns count from the character after it.
  FPos.Pos += int32_t(ByteOrderMarkLength(text));
  FTokenPos = registry_->ZeroPos;
}

TTokenizer::~TTokenizer() = default;

void TTokenizer::ScanError(std::string msg) { throw ESyntaxError(std::move(msg), FTokenPos); }

TTokenType TTokenizer::NameToType(std::string_view text) {
  const size_t n = text.size();
  if (n == 0 || n > 7) return TT::ttNAME;
  uint64_t key = 0;
  for (size_t i = 0; i < n; ++i) key |= uint64_t(static_cast<unsigned char>(text[i])) << (8 * i);
  return KeywordType(key, n);
}

// Performs a conversion action on the collected text; FPos is the scan position, which
// conversion errors report.
void TTokenizer::Convert(TToken& tok, uint8_t action, std::string_view text) {
  switch (CA(action)) {
    case CA::caNone:
      break;
    case CA::caClear:
      tok.FPos = registry_->ZeroPos;
      break;
    case CA::caHTML:
      tok.FTyp = TT::ttHTML;
      tok.FString.assign(StripMarkers(text));
      break;
    case CA::caSend:
      tok.FTyp = TT::ttSend;
      break;
    case CA::caName:
      tok.FTyp = NameToType(text);
      if (tok.FTyp == TT::ttNAME) AssignUpper(tok.FString, text);
      break;
    case CA::caMember:
      tok.FTyp = TT::ttMEMBER;
      AssignUpper(tok.FString, text);
      break;
    case CA::caHex: {
      uint32_t v = 0;
      if (!ParseHex(text.substr(1), UINT32_MAX, v)) RaiseConversion(TMsg::cpeInvalidHexConstant, text, FPos);
      tok.FInteger = static_cast<int32_t>(v);  // $80000000..$FFFFFFFF are the negative values
      tok.FTyp = TT::ttInt;
      break;
    }
    case CA::caInteger: {
      uint32_t v = 0;
      if (!ParseDecimal(text, uint32_t(INT32_MAX), v))
        RaiseConversion(TMsg::cpeInvalidIntegerConstant, text, FPos);
      tok.FInteger = int32_t(v);
      tok.FTyp = TT::ttInt;
      break;
    }
    case CA::caIntegerDot: {
      // "10." of 10..20: the integer before the range's dots.
      const std::string_view digits = text.substr(0, text.size() - 1);
      uint32_t v = 0;
      if (!ParseDecimal(digits, uint32_t(INT32_MAX), v)) RaiseConversion(TMsg::cpeInvalidIntegerConstant, digits, FPos);
      tok.FInteger = int32_t(v);
      tok.FTyp = TT::ttInt;
      break;
    }
    case CA::caFloat: {
      double v = 0.0;
      if (!ParseFloat(text, v)) RaiseConversion(TMsg::cpeInvalidFloatConstant, text, FPos);
      tok.FFloat = v;
      tok.FTyp = TT::ttFloating;
      break;
    }
    case CA::caChar:
    case CA::caCharHex: {
      uint32_t v = 0;
      const bool ok = CA(action) == CA::caChar ? ParseDecimal(text, 255, v) : ParseHex(text.substr(1), 255, v);
      if (!ok) RaiseConversion(TMsg::cpeInvalidCharConstant, text, FPos);
      tok.FString.push_back(static_cast<char>(v));
      tok.FTyp = TT::ttStr;
      break;
    }
    case CA::caString:
      tok.FString.append(text);
      tok.FTyp = TT::ttStr;
      break;
  }
}

char* TTokenizer::GrowBuffer(size_t used) {
  buffer_.resize(buffer_.size() * 2);
  return buffer_.data() + used;
}

// The scanner's helpers share its locals by reference: one left out of line would keep
// the scan position in memory for the whole scan. The start-of-token shortcuts go in
// line into the token read as well.
#define TSS_INLINE_STEP __attribute__((always_inline))

// The token begins at the scan position given, in the tokenizer's text and file.
TSS_HOT_INLINE void TTokenizer::StartToken(TToken& tok, int32_t pos, int32_t line, int32_t col) const {
  tok.FPos.Pos = pos, tok.FPos.Line = line, tok.FPos.Col = col;
  tok.FPos.FileIndex = FPos.FileIndex, tok.FPos.TextIndex = FPos.TextIndex;
}

// Shortcuts for the common tokens: blanks, then a name, a decimal integer, a
// one-character token or ":=". They take the steps the graph would take and read the
// token's text in place. 1: a token was made; 0: the text has ended; -1: the graph goes
// on, in state s, from FPos, with a token begun if `collected` characters of it are in
// the buffer (a member, a fraction, an error, any other token). It is apart from the
// graph's walk (which is never in line) so that its few locals stay in registers.
TSS_INLINE_STEP inline int TTokenizer::ScanStart(TToken& tok, const TState*& s, size_t& collected) {
  const auto* text = reinterpret_cast<const unsigned char*>(text_.data());
  const int32_t length = scanLength_;
  int32_t pos = FPos.Pos, line = FPos.Line, col = FPos.Col;

  const auto syncPos = [&]() TSS_INLINE_STEP { FPos.Pos = pos, FPos.Line = line, FPos.Col = col; };
  const auto slice = [&](int32_t first) TSS_INLINE_STEP {
    return std::string_view(reinterpret_cast<const char*>(text) + (first - 1), size_t(pos - first));
  };
  // A name or operator read in place. Unless a subclass may have its own NameToType, its
  // bytes are looked up directly: the text's padding lets a name of up to seven
  // characters be read as one word.
  if (plainNames_ < 0) plainNames_ = typeid(*this) == typeid(TTokenizer);
  const auto textToken = [&](int32_t first) TSS_INLINE_STEP {
    const size_t n = size_t(pos - first);
    if (!plainNames_) return Convert(tok, uint8_t(CA::caName), slice(first));
    TT type = TT::ttNAME;
    if (n <= 7) {
      uint64_t word;
      std::memcpy(&word, text + (first - 1), sizeof word);
      type = KeywordType(word & ((uint64_t(1) << (8 * n)) - 1), n);
    }
    tok.FTyp = type;
    if (type == TT::ttNAME) AssignUpper(tok.FString, slice(first));
  };

  // None of the characters below but the blanks is CR or LF.
  while (pos <= length && (kStartClass[text[pos - 1]] & kfBlank)) Advance(text, pos, line, col);
  syncPos();
  if (pos > length) return 0;
  const unsigned char c = text[pos - 1];
  const uint8_t k = kStartClass[c];
  if (!(k & (kfLetter | kfDigit | kfSingle)) && c != ':') return -1;
  StartToken(tok, pos, line, col);
  const int32_t first = pos++;
  ++col;
  if (k & kfSingle) {
    syncPos();
    textToken(first);
    return 1;
  }
  if (k & kfLetter) {
    while (kStartClass[text[pos - 1]] & kfIdent) ++pos, ++col;
    syncPos();
    if (kStartClass[text[pos - 1]] & kfDelimiter) {
      textToken(first);
      return 1;
    }
    s = &StateGraph().State(stName);
  } else if (k & kfDigit) {
    while (kStartClass[text[pos - 1]] & kfDigit) ++pos, ++col;
    syncPos();
    if (kStartClass[text[pos - 1]] & kfDelimiter) {
      uint32_t v = 0;
      if (!ParseDecimal(slice(first), uint32_t(INT32_MAX), v))
        RaiseConversion(TMsg::cpeInvalidIntegerConstant, slice(first), FPos);
      tok.FInteger = int32_t(v);
      tok.FTyp = TT::ttInt;
      return 1;
    }
    s = &StateGraph().State(stNumber);
  } else if (text[pos - 1] == '=') {
    ++pos, ++col;
    syncPos();
    textToken(first);
    return 1;
  } else {
    syncPos();
    s = &StateGraph().State(stColon);
  }
  collected = size_t(pos - first);
  while (buffer_.size() < collected + kCopyBlock) GrowBuffer(0);
  std::memcpy(buffer_.data(), text + (first - 1), collected);
  return -1;
}

bool TTokenizer::ConsumeToken(TToken& tok) {
  tok.FTyp = TT::ttNone;
  tok.FPos = registry_->ZeroPos;
  tok.FString.clear();
  tok.FFloat = 0.0;
  tok.FInteger = 0;
  const TState* s = state_;
  size_t collected = 0;
  if (s == tokenStart_) {
    const int made = ScanStart(tok, s, collected);
    if (made >= 0) return made != 0;
  }
  return ScanGraph(tok, s, collected);
}

// The walk over the state graph, one step per character but for the runs of a state's
// run characters.
bool TTokenizer::ScanGraph(TToken& tok, const TState* s, size_t collected) {
  // The scan position and the collected text live in locals while scanning; FPos is
  // written back whenever something may look at it: a conversion, an error, the end.
  const auto* text = reinterpret_cast<const unsigned char*>(text_.data());
  const int32_t length = scanLength_;
  int32_t pos = FPos.Pos, line = FPos.Line, col = FPos.Col;
  char* out = buffer_.data() + collected;
  char* outEnd = buffer_.data() + buffer_.size();
  bool started = collected > 0;
  const size_t mode = size_t(mode_);

  const auto collect = [&](unsigned char c) TSS_INLINE_STEP {
    if (out == outEnd) {
      out = GrowBuffer(size_t(out - buffer_.data()));
      outEnd = buffer_.data() + buffer_.size();
    }
    *out++ = char(c);
  };
  const auto syncPos = [&]() TSS_INLINE_STEP { FPos.Pos = pos, FPos.Line = line, FPos.Col = col; };
  const auto collectSlice = [&](int32_t first) TSS_INLINE_STEP {
    const size_t count = size_t(pos - first);
    while (size_t(outEnd - out) < count + kCopyBlock) {
      out = GrowBuffer(size_t(out - buffer_.data()));
      outEnd = buffer_.data() + buffer_.size();
    }
    // Most runs are a few characters: fixed-size block copies instead of a call.
    const unsigned char* from = text + (first - 1);
    for (size_t i = 0; i < count; i += kCopyBlock) std::memcpy(out + i, from + i, kCopyBlock);
    out += count;
  };
  while (pos <= length) {
    const unsigned char c = text[pos - 1];
    const TTransition* t = s->Dispatch(mode, c);
    if (t == nullptr || t->FKind == TTransitionKind::tkError) [[unlikely]] {
      syncPos();
      if (t == nullptr) {
        TTransition invalid;
        invalid.FMessage = MsgText(TMsg::cpeInvalidChar);
        RaiseStepError(invalid, c, FPos);
      }
      RaiseStepError(*t, c, FPos);
    }
    if (t->FStart && !started) {
      started = true;
      StartToken(tok, pos, line, col);
    }
    const auto kind = uint8_t(t->FKind);
    if (kind & 2) collect(c);
    if (kind & 1) Advance(text, pos, line, col);

    if (t->FRun) {
      // The steps that follow would loop back with nothing else to do while the state's
      // run characters last; what they collect is a slice of the text, copied at once.
      const TCharsType& run = s->FRunChars[mode];
      const int32_t first = pos;
      while (pos <= length) {
        const unsigned char d = text[pos - 1];
        if (!((run[d >> 6] >> (d & 63)) & 1u)) break;
        Advance(text, pos, line, col);
      }
      if (kind & 2) collectSlice(first);
      continue;
    }

    if (t->FAction != CA::caNone) {
      syncPos();
      Convert(tok, uint8_t(t->FAction), std::string_view(buffer_.data(), size_t(out - buffer_.data())));
      if (t->FAction == CA::caClear) started = false;
      out = buffer_.data();
    }
    if (t->FFinal) {
      state_ = t->FNextState;
      syncPos();
      return true;
    }
    s = t->FNextState;
  }
  syncPos();
  return false;
}

#undef TSS_INLINE_STEP

}  // namespace tss
