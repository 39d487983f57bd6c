// tssCheck.cpp - the error search of `tss check`: compile, blank the failing statement,
// compile again; and the two report formats.
#include "tssCheck.h"

#include <cctype>

#include "engine/tssEngine.h"

namespace tss {

namespace {

// Offsets of the line starts, by the tokenizer's rule: CR LF, a lone LF or a lone CR
// ends a line.
std::vector<size_t> LineStarts(const std::string& t) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
      starts.push_back(i + 1);
    } else if (t[i] == '\n') {
      starts.push_back(i + 1);
    }
  }
  return starts;
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Words whose removal would change how the rest of the text nests.
bool HasBlockWord(const std::string& t, size_t from, size_t to) {
  static const char* const kWords[] = {"begin", "end",    "repeat",  "until", "case",      "try",
                                       "except", "finally", "procedure", "function", "then", "else",
                                       "do",    "of"};
  size_t i = from;
  while (i < to) {
    if (std::isalpha(static_cast<unsigned char>(t[i])) || t[i] == '_') {
      size_t j = i;
      while (j < to && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) ++j;
      std::string w;
      for (size_t k = i; k < j; ++k) w += char(std::tolower(static_cast<unsigned char>(t[k])));
      for (const char* kw : kWords)
        if (w == kw) return true;
      i = j;
    } else {
      ++i;
    }
  }
  return false;
}

bool HasPassageMarker(const std::string& t, size_t from, size_t to) {
  for (size_t i = from; i + 1 < to + 1 && i < t.size(); ++i) {
    if (t.compare(i, 2, "<%") == 0 || t.compare(i, 2, "%>") == 0 || t.compare(i, 4, "<!--") == 0 ||
        t.compare(i, 4, "/-->") == 0 || t.compare(i, 2, "{$") == 0)
      return true;
  }
  return false;
}

// The end of the statement that starts on the error's line: the first ";" after the
// error's column outside a string, or the line's end.
size_t StatementEnd(const std::string& t, size_t lineStart, size_t errAt) {
  bool inString = false;
  for (size_t i = lineStart; i < t.size() && !IsLineEnd(t[i]); ++i) {
    if (t[i] == '\'') inString = !inString;
    else if (!inString && t[i] == ';' && i >= errAt) return i + 1;
  }
  size_t i = lineStart;
  while (i < t.size() && !IsLineEnd(t[i])) ++i;
  return i;
}

// The bare message and the file an error names, from the message's position suffix
// ("... [line: L, column: C, file: F]").
std::string FileOf(const std::string& message, const std::string& fallback) {
  const std::string key = ", file: ";
  size_t at = message.rfind(key);
  if (at == std::string::npos || message.empty() || message.back() != ']') return fallback;
  return message.substr(at + key.size(), message.size() - 1 - at - key.size());
}

}  // namespace

std::vector<TCheckReport> CheckText(TTessera& engine, const std::string& text, const std::string& file,
                                    const std::function<std::string(const EScriptError&)>& describe,
                                    int maxErrors) {
  std::vector<TCheckReport> reports;
  std::string work = text;
  size_t lastAt = 0;
  while (int(reports.size()) < maxErrors) {
    engine.SetText(work);
    try {
      engine.Compile();
      break;
    } catch (const EScriptError& e) {
      const bool inMainText = e.SourceText() == work;
      const std::vector<size_t> starts = LineStarts(work);
      size_t errAt = work.size();
      if (inMainText && e.ErrorPos.Line >= 1 && e.ErrorPos.Col >= 1 && size_t(e.ErrorPos.Line) <= starts.size())
        errAt = starts[size_t(e.ErrorPos.Line) - 1] + size_t(e.ErrorPos.Col) - 1;
      // An error before the one blanked last comes from the blanking itself.
      if (!reports.empty() && errAt <= lastAt) break;
      TCheckReport r;
      r.File = FileOf(e.Message, file);
      r.Line = e.ErrorPos.Line;
      r.Col = e.ErrorPos.Col;
      r.Message = e.ErrorText;
      r.Full = describe(e);
      reports.push_back(std::move(r));
      if (!inMainText || errAt >= work.size()) break;
      // At the last token nothing follows that a second compile could judge apart from
      // this error (a missing END, say).
      size_t rest = errAt + 1;
      while (rest < work.size() && std::isspace(static_cast<unsigned char>(work[rest]))) ++rest;
      if (rest >= work.size()) break;
      const size_t lineStart = starts[size_t(e.ErrorPos.Line) - 1];
      const size_t end = StatementEnd(work, lineStart, errAt);
      if (HasBlockWord(work, lineStart, end) || HasPassageMarker(work, lineStart, end)) break;
      // A statement that goes on past its line would leave its tail to the next compile.
      if (end < work.size() && work[end - 1] != ';') {
        size_t k = end;
        while (k < work.size() && std::isspace(static_cast<unsigned char>(work[k]))) ++k;
        if (k < work.size() && work[k] != ';' && !std::isalpha(static_cast<unsigned char>(work[k]))) break;
      }
      for (size_t i = lineStart; i < end; ++i)
        if (!IsLineEnd(work[i])) work[i] = ' ';
      lastAt = errAt;
    }
  }
  return reports;
}

void PrintCheckReports(const std::vector<TCheckReport>& reports, bool gnu, std::FILE* to) {
  for (const TCheckReport& r : reports) {
    std::string line = gnu ? r.File + ":" + std::to_string(r.Line) + ":" + std::to_string(r.Col) + ": " + r.Message + "\n"
                           : r.Full;
    std::fwrite(line.data(), 1, line.size(), to);
  }
}

}  // namespace tss
