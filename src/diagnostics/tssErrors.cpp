// tssErrors.cpp - the per-engine error-string registry, the line functions and the
// formatting of positioned errors.
#include "diagnostics/tssErrors.h"

#include <algorithm>
#include <new>

namespace tss {
namespace {

// Made when a thread first needs it. ErrorStrings and CurrentErrorStrings fall back to it while
// ThreadCurrent holds null, which means that no other registry is installed.
std::shared_ptr<TErrorStrings>& ThreadRegistry() {
  thread_local std::shared_ptr<TErrorStrings> own = std::make_shared<TErrorStrings>();
  return own;
}

std::shared_ptr<TErrorStrings>& ThreadCurrent() {
  thread_local std::shared_ptr<TErrorStrings> current;
  return current;
}

const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

const std::string& TextOf(const TScriptPos& pos) {
  const std::string* s = ErrorStrings().Get(pos.TextIndex);
  return s ? *s : EmptyText();
}

// A line ends at CR LF, at a lone CR or at a lone LF, the rule the tokenizer counts
// lines by; a line is returned without its line end, and line 1 without a byte-order
// mark. A position on a line end yields an empty line.
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

int LineStartIn(const std::string& text, const TScriptPos& pos) {
  if (pos.Pos < 0) return 0;
  const int n = int(text.size());
  for (int i = std::min(pos.Pos, n); i >= 1; --i) {
    if (!IsLineEnd(text[size_t(i - 1)])) continue;
    // The CR of a CR LF, with the position on it: the line starts after the pair.
    if (text[size_t(i - 1)] == '\r' && i < n && text[size_t(i)] == '\n') return i + 2;
    return i + 1;
  }
  return 1 + int(ByteOrderMarkLength(text));
}

int LineEndIn(const std::string& text, const TScriptPos& pos) {
  if (pos.Pos < 0) return 0;
  const int n = int(text.size());
  if (pos.Pos > n) return n;
  for (int i = std::max(pos.Pos, 1); i <= n; ++i)
    if (IsLineEnd(text[size_t(i - 1)])) return i - 1;
  return n;
}

std::string LineIn(const std::string& text, const TScriptPos& pos) {
  if (pos.Pos < 1) return {};
  const int start = LineStartIn(text, pos);
  const int end = LineEndIn(text, pos);
  if (end < start) return {};
  return text.substr(size_t(start - 1), size_t(end - start + 1));
}

std::string MarkedLineIn(const std::string& text, const TScriptPos& pos) {
  // col is the 1-based index in the line that the marker starts at; a position on a
  // line end gives one below 1, which puts the marker in front of the empty line.
  const int col = pos.Pos - std::max(LineStartIn(text, pos), 1) + 1;
  std::string line = LineIn(text, pos);
  const size_t at = col < 1 ? 0 : std::min(size_t(col - 1), line.size());
  line.insert(at, MsgText(TMsg::msgErrorIndicator));
  return line;
}

}  // namespace

TErrorStrings::TErrorStrings() = default;

int TErrorStrings::Register(std::string s) {
  items_.push_back(std::make_shared<const std::string>(std::move(s)));
  return int(items_.size()) - 1;
}

void TErrorStrings::Reset() { items_.clear(); }

void TErrorStrings::Set(int index, std::string s) {
  if (index < 0 || size_t(index) >= items_.size()) RaiseListIndexError(index);
  // Replaces the shared pointer, not the string it points to, so an error that took the old text
  // through Share keeps it.
  items_[size_t(index)] = std::make_shared<const std::string>(std::move(s));
}

TErrorStrings& ErrorStrings() {
  auto& cur = ThreadCurrent();
  return cur ? *cur : *ThreadRegistry();
}

std::shared_ptr<TErrorStrings> CurrentErrorStrings() {
  auto& cur = ThreadCurrent();
  return cur ? cur : ThreadRegistry();
}

std::shared_ptr<TErrorStrings> SetCurrentErrorStrings(std::shared_ptr<TErrorStrings> reg) {
  // The slot is emptied before the new registry goes in. prev may be null; passing it back later
  // selects the thread's own registry again.
  std::shared_ptr<TErrorStrings> prev = std::move(ThreadCurrent());
  ThreadCurrent() = std::move(reg);
  return prev;
}

int RegisterErrorString(std::string s) { return ErrorStrings().Register(std::move(s)); }
void ResetErrorStrings() { ErrorStrings().Reset(); }
void SetErrorString(int index, std::string s) { ErrorStrings().Set(index, std::move(s)); }

int GetErrorLineStart(const TScriptPos& pos) { return LineStartIn(TextOf(pos), pos); }
int GetErrorLineEnd(const TScriptPos& pos) { return LineEndIn(TextOf(pos), pos); }
std::string GetErrorLine(const TScriptPos& pos) { return LineIn(TextOf(pos), pos); }
std::string GetErrorString(const TScriptPos& pos) { return MarkedLineIn(TextOf(pos), pos); }
std::string GetErrorLine(const EScriptError& err) { return LineIn(err.SourceText(), err.ErrorPos); }
std::string GetErrorString(const EScriptError& err) { return MarkedLineIn(err.SourceText(), err.ErrorPos); }

EScriptError::EScriptError(std::string msg, const TScriptPos& pos, TMsg shortFmt, TMsg longFmt)
    : Exception(std::string()), ErrorText(std::move(msg)), ErrorPos(pos) {
  const TErrorStrings& reg = ErrorStrings();
  source_ = reg.Share(pos.TextIndex);
  const std::string* file = reg.Get(pos.FileIndex);
  // An index that names no entry, such as the default -1, and the main module both take the short
  // format, which has no place for a file name.
  if (!file || *file == MsgText(TMsg::msgMainModule))
    Message = FormatMsg(shortFmt, {ErrorText, pos.Line, pos.Col});
  else
    Message = FormatMsg(longFmt, {ErrorText, pos.Line, pos.Col, *file});
}
EScriptError::~EScriptError() = default;
const std::string& EScriptError::SourceText() const { return source_ ? *source_ : EmptyText(); }

ESyntaxError::ESyntaxError(std::string msg, const TScriptPos& pos)
    : EScriptError(std::move(msg), pos, TMsg::msgSyntaxError, TMsg::msgSyntaxErrorLong) {}
ESyntaxError::~ESyntaxError() = default;

ERuntimeError::ERuntimeError(std::string msg, const TScriptPos& pos)
    : EScriptError(std::move(msg), pos, TMsg::msgRuntimeError, TMsg::msgRuntimeErrorLong) {}
ERuntimeError::~ERuntimeError() = default;

ECall::~ECall() = default;
ERTE::~ERTE() = default;
EStop::~EStop() = default;
ESignal::~ESignal() = default;
EExit::~EExit() = default;
EBreak::~EBreak() = default;
EContinue::~EContinue() = default;
ECallException::~ECallException() = default;

void RaiseRTE(TMsg id, std::initializer_list<TFmtArg> args) { throw ERTE(FormatMsg(id, args)); }
void RaiseRTEText(std::string msg) { throw ERTE(std::move(msg)); }
void RaiseSyntax(TMsg id, std::initializer_list<TFmtArg> args, const TScriptPos& pos) {
  throw ESyntaxError(FormatMsg(id, args), pos);
}
void RethrowPositioned(const TScriptPos& pos) {
  try {
    // Throws the exception in flight again only to sort it by type below, so a handler must be
    // active: without one, this statement ends the program through std::terminate.
    throw;
  } catch (const EScriptError&) {
    // The order of the handlers matters: EScriptError derives from Exception and would get a
    // second position there, and std::bad_alloc would match std::exception, whose handler takes
    // the text from what().
    throw;
  } catch (const Exception& e) {
    throw ERuntimeError(e.Message, pos);
  } catch (const std::bad_alloc&) {
    throw ERuntimeError(EOutOfMemory().Message, pos);
  } catch (const std::exception& e) {
    throw ERuntimeError(e.what(), pos);
  }
}

void RaisePlain(TMsg id, std::initializer_list<TFmtArg> args) { throw Exception(FormatMsg(id, args)); }

}  // namespace tss
