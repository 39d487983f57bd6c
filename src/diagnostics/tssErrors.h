// tssErrors.h - script positions, the registry of source texts and names that positions
// point into, the script error classes and control signals, and the line functions.
// The message texts come from the catalogue (tssStrings.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../diagnostics/tssStrings.h"
#include "../platform/tssException.h"

namespace tss {

// A place in script text. Pos -1 means "no position". FileIndex and TextIndex name
// entries of the error-string registry that was current when the position was made.
struct TScriptPos {
  int32_t Pos = -1;
  int32_t Line = -1;
  int32_t Col = -1;
  int32_t FileIndex = -1;
  int32_t TextIndex = -1;
};

// The source texts and source names of one compile, in registration order, plus the
// ZeroPos that stands for "no position in the source opened last".
//
// Each engine owns one registry and makes it the calling thread's current registry
// while it compiles or runs, so engines on different threads never see each other's
// entries and no lock is needed. Code outside an engine (a host creating a tokenizer
// itself) gets a registry of its own thread.
class TSS_API TErrorStrings {
 public:
  TErrorStrings();
  int Register(std::string s);
  void Reset();
  void Set(int index, std::string s);  // EListError when index names no entry
  const std::string* Get(int index) const {
    return index >= 0 && size_t(index) < items_.size() ? items_[size_t(index)].get() : nullptr;
  }
  // The entry itself, for an error to keep beyond the next Reset (null: no entry).
  std::shared_ptr<const std::string> Share(int index) const {
    return index >= 0 && size_t(index) < items_.size() ? items_[size_t(index)] : nullptr;
  }
  int Count() const { return int(items_.size()); }
  TScriptPos ZeroPos;

 private:
  // Each entry on its own, so that an error can hold on to the text it points into
  // while the registry is reset and refilled by later compiles.
  std::vector<std::shared_ptr<const std::string>> items_;
};

// The calling thread's current registry.
TSS_API TErrorStrings& ErrorStrings();
TSS_API std::shared_ptr<TErrorStrings> CurrentErrorStrings();
// Makes reg the thread's current registry (nullptr: the thread's own) and returns the
// previous one, for a scope to restore.
TSS_API std::shared_ptr<TErrorStrings> SetCurrentErrorStrings(std::shared_ptr<TErrorStrings> reg);

class TErrorStringsScope {
 public:
  explicit TErrorStringsScope(std::shared_ptr<TErrorStrings> reg)
      : prev_(SetCurrentErrorStrings(std::move(reg))) {}
  ~TErrorStringsScope() { SetCurrentErrorStrings(std::move(prev_)); }
  TErrorStringsScope(const TErrorStringsScope&) = delete;
  TErrorStringsScope& operator=(const TErrorStringsScope&) = delete;

 private:
  std::shared_ptr<TErrorStrings> prev_;
};

inline TScriptPos& ZeroPos() { return ErrorStrings().ZeroPos; }
TSS_API int RegisterErrorString(std::string s);
TSS_API void ResetErrorStrings();
TSS_API void SetErrorString(int index, std::string s);

// 3 when text begins with the UTF-8 byte-order mark, else 0. A text's line 1 starts
// after it: the tokenizer skips it and the line functions leave it out.
inline size_t ByteOrderMarkLength(std::string_view text) {
  return text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

TSS_API int GetErrorLineStart(const TScriptPos& pos);
TSS_API int GetErrorLineEnd(const TScriptPos& pos);
TSS_API std::string GetErrorLine(const TScriptPos& pos);
TSS_API std::string GetErrorString(const TScriptPos& pos);

class EScriptError;
// The same, for an error: from the source text the error carries, so they give the line
// of the compile that raised it whatever compiled since, on whatever thread.
TSS_API std::string GetErrorLine(const EScriptError& err);
TSS_API std::string GetErrorString(const EScriptError& err);

// Positioned script errors. Message is formatted from the catalogue at construction,
// from the thread's current registry, so it names the source the position points into;
// the error keeps that source text for the line functions.
class TSS_API EScriptError : public Exception {
 public:
  ~EScriptError() override;
  std::string ErrorText;
  TScriptPos ErrorPos;
  // The text ErrorPos points into; empty when it points nowhere.
  const std::string& SourceText() const;

 protected:
  EScriptError(std::string msg, const TScriptPos& pos, TMsg shortFmt, TMsg longFmt);

 private:
  std::shared_ptr<const std::string> source_;
};

class TSS_API ESyntaxError : public EScriptError {
 public:
  ESyntaxError(std::string msg, const TScriptPos& pos);
  ~ESyntaxError() override;
};

class TSS_API ERuntimeError : public EScriptError {
 public:
  ERuntimeError(std::string msg, const TScriptPos& pos);
  ~ERuntimeError() override;
};

// Chaining to another script file: ErrorText is the file name.
class TSS_API ECall : public ERuntimeError {
 public:
  using ERuntimeError::ERuntimeError;
  ~ECall() override;
};

// The run-time error without a position; the nearest call node adds it.
class TSS_API ERTE : public Exception {
 public:
  using Exception::Exception;
  ~ERTE() override;
};

// Control signals. Inside the engine break, continue and exit travel as a pending
// signal on the engine (cheap); hosts that evaluate nodes see these classes.
enum class TSignal : uint8_t { None = 0, Break, Continue, Exit };

class TSS_API EStop : public Exception { public: EStop() : Exception("") {} ~EStop() override; };
// The common base of the three signals, so that the engine turns any of them back into
// its pending form with one handler.
class TSS_API ESignal : public Exception {
 public:
  explicit ESignal(TSignal kind) : Exception(""), Kind(kind) {}
  ~ESignal() override;
  TSignal Kind;
};
class TSS_API EExit : public ESignal { public: EExit() : ESignal(TSignal::Exit) {} ~EExit() override; };
class TSS_API EBreak : public ESignal { public: EBreak() : ESignal(TSignal::Break) {} ~EBreak() override; };
class TSS_API EContinue : public ESignal { public: EContinue() : ESignal(TSignal::Continue) {} ~EContinue() override; };
class TSS_API ECallException : public Exception {
 public:
  using Exception::Exception;
  ~ECallException() override;
};

// Cold raisers: hot code only calls them on its failure branch.
[[noreturn]] TSS_API void RaiseRTE(TMsg id, std::initializer_list<TFmtArg> args);
[[noreturn]] TSS_API void RaiseRTEText(std::string msg);
[[noreturn]] TSS_API void RaiseSyntax(TMsg id, std::initializer_list<TFmtArg> args, const TScriptPos& pos);
[[noreturn]] TSS_API void RaisePlain(TMsg id, std::initializer_list<TFmtArg> args);
// Inside a catch handler: rethrows the current error as a run-time error at pos. A
// script error passes unchanged: it already names its place (maybe in another engine's
// text), and a second position would only garble its message. Any other error keeps
// its message.
[[noreturn]] TSS_API void RethrowPositioned(const TScriptPos& pos);

}  // namespace tss
