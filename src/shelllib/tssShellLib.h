// tssShellLib.h - the shell library: what a script run as a command-line program reads
// from and gives back to the process that runs it (its arguments, the environment,
// standard input, its exit status). The engine itself reads none of these; a host binds
// this library when it wants its scripts to.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../engine/tssEngineLib.h"

namespace tss {

// ParamCount, ParamStr(i), GetEnv(name), ReadLn / ReadLn(var s), EOF, Halt / Halt(code).
class TSS_API TtssShellLib : public TtssLib {
 public:
  explicit TtssShellLib(TComponent* owner = nullptr);
  ~TtssShellLib() override;

  // ParamStr(0) is Params[0], the script's name as the user gave it; ParamCount is the
  // number of the others.
  std::vector<std::string> Params;
  // Where ReadLn and EOF read from; not owned.
  std::FILE* Input = stdin;
  // Called before ReadLn or EOF wait for input, so that a host can write the output
  // the script sent so far (a prompt) first.
  std::function<void()> OnBeforeRead;

  // Set by Halt, which ends the run as exit does; the host reads them after Execute
  // and clears Halted before a run of its own.
  bool Halted = false;
  int32_t HaltCode = 0;

 protected:
  void AddFunctions() override;
};

}  // namespace tss
