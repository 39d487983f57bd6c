// tssRepl.cpp - the interactive session of tss: reads statements a line at a time with
// line editing and history (libedit, opened when the session starts, so that no other
// command loads it), runs them in one engine whose variables outlive each line, prints
// the value of an expression entered alone, and reports errors without ending.
#include "tssRepl.h"

#include <dlfcn.h>
#include <histedit.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "demolib/tssDemoLib.h"
#include "engine/tssEngine.h"
#include "engine/tssVersion.h"
#include "runtime/tssExpr.h"
#include "shelllib/tssShellLib.h"
#include "tssConsole.h"
#include "utilslib/tssUtilsLib.h"

namespace tss {
namespace {

constexpr const char* kPrompt = "tss> ";
constexpr const char* kContinuePrompt = "...> ";
constexpr int kHistorySize = 1000;

TTessera* gRunning = nullptr;
volatile sig_atomic_t gInterrupted = 0;

// Ctrl-C stops the statement that runs, or else drops the line being typed; the session
// goes on either way. Stop only stores lock-free atomics, which is safe here.
extern "C" void OnReplInterrupt(int) {
  gInterrupted = 1;
  if (gRunning) gRunning->Stop();
}

// libedit, looked up by name: every other command of the program starts without it.
struct TEditLib {
  void* handle = nullptr;
  EditLine* (*elInit)(const char*, FILE*, FILE*, FILE*) = nullptr;
  void (*elEnd)(EditLine*) = nullptr;
  int (*elSet)(EditLine*, int, ...) = nullptr;
  const char* (*elGets)(EditLine*, int*) = nullptr;
  void (*elReset)(EditLine*) = nullptr;
  History* (*historyInit)() = nullptr;
  void (*historyEnd)(History*) = nullptr;
  int (*history)(History*, HistEvent*, int, ...) = nullptr;

  bool Open() {
    handle = ::dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    return Get(elInit, "el_init") && Get(elEnd, "el_end") && Get(elSet, "el_set") && Get(elGets, "el_gets") &&
           Get(elReset, "el_reset") && Get(historyInit, "history_init") && Get(historyEnd, "history_end") &&
           Get(history, "history");
  }
  template <class F>
  bool Get(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle, name));
    return f != nullptr;
  }
};

const char* gPromptText = kPrompt;
const char* PromptOf(EditLine*) { return gPromptText; }

// Reads a character for libedit, so that Ctrl-C ends the wait for a line: libedit's own
// reader retries a read that a signal interrupted.
int ReadEditChar(EditLine*, wchar_t* wc) {
  std::mbstate_t state{};
  for (;;) {
    char byte;
    const ssize_t r = ::read(STDIN_FILENO, &byte, 1);
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR && !gInterrupted) continue;
      return -1;
    }
    const size_t k = std::mbrtowc(wc, &byte, 1, &state);
    if (k == size_t(-2)) continue;  // more bytes of the character to come
    if (k == size_t(-1)) *wc = wchar_t(static_cast<unsigned char>(byte));
    return 1;
  }
}

// The lines of the session: libedit with history on a terminal, plain lines otherwise.
class TLineReader {
 public:
  TLineReader() {
    const char* home = std::getenv("HOME");
    if (home && *home) historyFile_ = std::string(home) + "/.tss_history";
    if (!::isatty(STDIN_FILENO) || !lib_.Open()) return;
    el_ = lib_.elInit("tss", stdin, stdout, stderr);
    hist_ = lib_.historyInit();
    if (!el_ || !hist_) return;
    HistEvent ev;
    lib_.history(hist_, &ev, H_SETSIZE, kHistorySize);
    lib_.history(hist_, &ev, H_SETUNIQUE, 1);
    if (!historyFile_.empty()) lib_.history(hist_, &ev, H_LOAD, historyFile_.c_str());
    lib_.elSet(el_, EL_EDITOR, "emacs");
    lib_.elSet(el_, EL_PROMPT, &PromptOf);
    lib_.elSet(el_, EL_GETCFN, &ReadEditChar);
    lib_.elSet(el_, EL_HIST, lib_.history, hist_);
  }
  ~TLineReader() {
    if (hist_) lib_.historyEnd(hist_);
    if (el_) lib_.elEnd(el_);
    // The library stays loaded: its code may still be referred to by exit handlers.
  }
  TLineReader(const TLineReader&) = delete;
  TLineReader& operator=(const TLineReader&) = delete;

  bool Editing() const { return el_ && hist_; }

  // The next line without its line end; false at the end of the input. interrupted:
  // Ctrl-C came while waiting, and the line typed so far is dropped.
  bool Get(const char* prompt, std::string& line, bool& interrupted) {
    interrupted = false;
    gInterrupted = 0;
    line.clear();
    if (Editing()) {
      gPromptText = prompt;
      int count = 0;
      const char* got = lib_.elGets(el_, &count);
      if (!got || count < 0) {
        if (!gInterrupted) return false;
        interrupted = true;
        lib_.elReset(el_);
        return true;
      }
      line.assign(got, size_t(count));
    } else {
      for (int c; (c = std::getchar()) != EOF && c != '\n';) line.push_back(char(c));
      if (line.empty() && std::feof(stdin)) return false;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
  }

  // Each line goes into the history as typed and the file is written at once, so a
  // session that ends any way keeps it.
  void Remember(const std::string& line) {
    if (!Editing() || line.find_first_not_of(" \t") == std::string::npos) return;
    HistEvent ev;
    lib_.history(hist_, &ev, H_ENTER, line.c_str());
    if (!historyFile_.empty()) lib_.history(hist_, &ev, H_SAVE, historyFile_.c_str());
  }

 private:
  TEditLib lib_;
  EditLine* el_ = nullptr;
  History* hist_ = nullptr;
  std::string historyFile_;
};

enum class TOutcome { Done, Incomplete };

class TSession {
 public:
  TSession() {
    engine_.Exceptions = true;
    engine_.Blocking = true;
    utils_.SetScript(&engine_);
    demo_.SetScript(&engine_);
    shell_.Params = {"tss"};
    shell_.OnBeforeRead = [this] { WriteOutput(engine_); };
    shell_.SetScript(&engine_);
  }

  bool Halted() const { return shell_.Halted; }
  int HaltCode() const { return shell_.HaltCode; }

  // Compiles and runs text, the lines entered since the last complete statement.
  TOutcome Enter(const std::string& text) {
    engine_.SetText(text);
    try {
      engine_.Compile();
    } catch (const ESyntaxError& e) {
      // Not a statement: it may be an expression to show, or the start of a statement
      // that goes on in the next line.
      if (ShowExpression(text)) return TOutcome::Done;
      if (NeedsMore(text)) return TOutcome::Incomplete;
      ReportScriptError(e);
      return TOutcome::Done;
    } catch (const EScriptError& e) {
      ReportScriptError(e);  // a constant expression that failed while folded
      return TOutcome::Done;
    }
    // A call of a function with a value, alone, is shown like any other expression.
    if (SingleValueCall() && ShowExpression(text)) return TOutcome::Done;
    engine_.SetText(text);
    Run(0);
    return TOutcome::Done;
  }

 private:
  static constexpr const char* kShowOpen = "SendLn(";  // the expression starts after it

  // Runs text as an expression whose value is shown; false when it is none.
  bool ShowExpression(const std::string& text) {
    const int shift = int(std::strlen(kShowOpen));
    std::string shown = text;
    while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\t')) shown.pop_back();
    if (!shown.empty() && shown.back() == ';') shown.pop_back();
    // The bracket on a line of its own, so that a // comment cannot hide it.
    engine_.SetText(kShowOpen + shown + "\n)");
    try {
      engine_.Compile();
    } catch (const ESyntaxError&) {
      return false;
    } catch (const EScriptError& e) {
      Report(e, shift);
      return true;
    }
    Run(shift);
    return true;
  }

  // Whether the parser wanted more than the text holds: an open BEGIN or REPEAT, a
  // trailing operator, an open bracket. A "}" after the text, which no statement can
  // take, becomes the current token only then (a look-ahead leaves the error where it
  // was), so the error is raised there exactly when the text needs more.
  bool NeedsMore(const std::string& text) {
    const std::string probe = text + "\n}";
    engine_.SetText(probe);
    try {
      engine_.Compile();
    } catch (const ESyntaxError& e) {
      return e.ErrorPos.Pos == int32_t(probe.size());
    } catch (const EScriptError&) {
    }
    return false;
  }

  bool SingleValueCall() const {
    const TFuncExpr* root = engine_.Tree;
    if (!root || root->Args.size() != 1 || root->Args[0]->Kind != TExprKind::Func) return false;
    const TFunction* f = static_cast<const TFuncExpr*>(root->Args[0])->Func;
    return f && (f->ResultType & (atBOOLEAN | atINTEGER | atFLOAT | atSTRING)) != 0;
  }

  // Runs the compiled text. shift: the columns put before the user's first line, taken
  // off again in what the errors say.
  void Run(int shift) {
    gRunning = &engine_;
    // A Ctrl-C after the line was read but before the run began found the engine idle,
    // where a stop request does nothing: the statement is not started.
    if (gInterrupted) {
      gRunning = nullptr;
      Write(stderr, std::string(MsgText(TMsg::msgUserBreak)) + "\n");
      return;
    }
    try {
      engine_.Execute();
      Finish();
    } catch (const EScriptError& e) {
      Finish();
      Report(e, shift);
    } catch (const ESignal&) {
      Finish();
      Write(stderr, "tss: break or continue outside of a loop\n");
    } catch (const Exception& e) {
      Finish();
      Write(stderr, "tss: " + e.Message + "\n");
    }
    KeepVariables();
  }

  // After a run: its output, and on a terminal a line end after output that has none,
  // so that the prompt starts a line of its own. An input read that Ctrl-C ended must
  // not leave the input at its end for the next line.
  void Finish() {
    gRunning = nullptr;
    const bool open = !engine_.Output.empty() && engine_.Output.back() != '\n';
    WriteOutput(engine_);
    if (open && ::isatty(STDOUT_FILENO)) Write(stdout, "\n");
    std::clearerr(stdin);
  }

  void Report(const EScriptError& e, int shift) {
    const std::string* file = engine_.Registry()->Get(e.ErrorPos.FileIndex);
    const bool inMain = !file || *file == MsgText(TMsg::msgMainModule);
    if (shift == 0 || !inMain || e.ErrorPos.Line != 1) return ReportScriptError(e);
    const int col = e.ErrorPos.Col - shift;
    const bool syntax = dynamic_cast<const ESyntaxError*>(&e) != nullptr;
    std::string line = GetErrorLine(e);
    line.erase(0, std::min(line.size(), size_t(shift)));
    ReportError(FormatMsg(syntax ? TMsg::msgSyntaxError : TMsg::msgRuntimeError, {e.ErrorText, e.ErrorPos.Line, col}),
                line, col);
  }

  // Each line is a script of its own, whose variables a compile would forget: they
  // become globals, which every later compile starts from.
  void KeepVariables() {
    std::vector<std::pair<TDataItem*, bool>> own;
    for (TDataItem* d : engine_.DataItems)
      if (!d->IsGlobal && !d->Undefined()) own.emplace_back(d, dynamic_cast<TConstant*>(d) != nullptr);
    for (auto [d, constant] : own) {
      if (constant)
        engine_.SetGlobalConst(d->Name, d->Value);
      else
        engine_.SetGlobal(d->Name, d->Value);
    }
  }

  TTessera engine_;
  TtssUtilsLib utils_;
  TtssDemoLib demo_;
  TtssShellLib shell_;
};

}  // namespace

int ReplMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Write(stdout,
            "Usage: tss repl\n"
            "An interactive session: statements run as they are entered, their variables\n"
            "kept; an expression alone shows its value. Ctrl-C stops a running statement,\n"
            "Ctrl-D ends the session. History is kept in ~/.tss_history.\n");
      return 0;
    }
    Write(stderr, "tss: repl takes no arguments ('" + a + "')\n");
    return 2;
  }
  // Line editing of multibyte characters needs the terminal's character set; nothing
  // else of the program depends on it.
  std::setlocale(LC_CTYPE, "");
  struct sigaction sa {};
  sa.sa_handler = OnReplInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: Ctrl-C must end the wait for a line
  sigaction(SIGINT, &sa, nullptr);

  TLineReader reader;
  TSession session;
  const bool terminal = ::isatty(STDIN_FILENO);
  if (terminal) Write(stdout, std::string("tss ") + TesseraVersion() + " - Ctrl-D to leave\n");
  std::string pending, line;
  for (;;) {
    bool interrupted = false;
    if (!reader.Get(pending.empty() ? kPrompt : kContinuePrompt, line, interrupted)) break;
    if (interrupted) {
      Write(stdout, "\n");
      pending.clear();
      continue;
    }
    reader.Remember(line);
    if (pending.empty() && line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string text = pending.empty() ? line : pending + "\n" + line;
    pending.clear();
    if (session.Enter(text) == TOutcome::Incomplete) pending = std::move(text);
    if (session.Halted()) return session.HaltCode();
  }
  if (terminal) Write(stdout, "\n");
  return 0;
}

}  // namespace tss
