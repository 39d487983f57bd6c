// tssShellLib.cpp - the shell library's functions: arguments, environment, standard
// input by lines, and the exit status.
#include "shelllib/tssShellLib.h"

#include <cstdlib>

#include "runtime/tssExpr.h"

namespace tss {
namespace {

using TVals = const Variant* const*;

TtssShellLib& Shell(const TFunction& f) { return static_cast<TtssShellLib&>(*f.Lib); }

class TParamCountFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals, Variant& r) override {
    const size_t n = Shell(*this).Params.size();
    r = Variant(int32_t(n == 0 ? 0 : n - 1));
  }
};

// Out of range is the empty string, as in Pascal, where ParamStr(1) = '' is the usual
// test for a missing argument.
class TParamStrFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::vector<std::string>& params = Shell(*this).Params;
    const int32_t i = v[0]->AsInteger();
    r = i >= 0 && size_t(i) < params.size() ? Variant(std::string_view(params[size_t(i)])) : Variant(std::string_view());
  }
};

class TGetEnvFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string name = v[0]->AsString();
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    r = Variant(std::string_view(value ? value : ""));
  }
};

// A line ends at LF, CR LF or a lone CR, as script text does; the line end is dropped.
// At the end of the input the line is empty.
class TReadLnFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int pat, TArgs a, TVals, Variant& r) override {
    TtssShellLib& lib = Shell(*this);
    if (lib.OnBeforeRead) lib.OnBeforeRead();
    std::FILE* in = lib.Input;
    const size_t limit = Script->Limits.MaxStringLength;
    std::string line;
    for (int c; in && (c = getc_unlocked(in)) != EOF;) {
      if (c == '\n') break;
      if (c == '\r') {
        const int next = getc_unlocked(in);
        if (next != '\n' && next != EOF) ungetc(next, in);
        break;
      }
      if (line.size() == limit) [[unlikely]] RaiseRTE(TMsg::rteStringTooLong, {(long long)limit});
      line.push_back(char(c));
    }
    r = Variant(std::string_view(line));
    if (pat == 1) static_cast<TVarExpr*>(a[0])->SetValue(r);
  }
};

// True when no character is left to read; on a terminal it waits for one, as Pascal's
// EOF does.
class TEofFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals, Variant& r) override {
    TtssShellLib& lib = Shell(*this);
    if (lib.OnBeforeRead) lib.OnBeforeRead();
    std::FILE* in = lib.Input;
    const int c = in ? getc_unlocked(in) : EOF;
    if (c != EOF) ungetc(c, in);
    r = Variant(c == EOF);
  }
};

// Ends the run at once as exit does, the output so far kept, and leaves the code for
// the host. A code the process could not report as given (the system keeps 8 bits, so
// 256 would read as success) is an error instead.
class THaltFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int pat, TArgs, TVals v, Variant&) override {
    const int32_t code = pat == 0 ? 0 : v[0]->AsInteger();
    if (code < 0 || code > 255) RaiseRTE(TMsg::rteHaltCodeRange, {code});
    TtssShellLib& lib = Shell(*this);
    lib.Halted = true;
    lib.HaltCode = code;
    throw EExit();
  }
};

}  // namespace

TtssShellLib::TtssShellLib(TComponent* owner) : TtssLib(owner) {}
TtssShellLib::~TtssShellLib() = default;

void TtssShellLib::AddFunctions() {
  AddF(new TParamCountFunc("ParamCount", atINTEGER, {}));
  AddF(new TParamStrFunc("ParamStr", atSTRING, {atINTEGER}));
  AddF(new TGetEnvFunc("GetEnv", atSTRING, {atSTRING}));
  TFunction* readLn = AddF(new TReadLnFunc("ReadLn", atSTRING, {}));
  readLn->AddArgs({atVAR | atALL});
  AddF(new TEofFunc("EOF", atBOOLEAN, {}));
  TFunction* halt = AddF(new THaltFunc("Halt", atVOID, {}));
  halt->AddArgs({atINTEGER});
}

}  // namespace tss
