// tssEngineLib.h - the two ways a host adds functions to an engine: a function library
// (TtssLib, a set of function objects registered while bound) and a function component
// (TtssFunc, one function declared in the script's own notation, computed by OnEval).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "../engine/tssEngine.h"

namespace tss {

class TSS_API TtssLib : public TComponent {
 public:
  explicit TtssLib(TComponent* owner = nullptr);
  ~TtssLib() override;

  // Binding withdraws everything from the previous engine, then registers anew.
  void SetScript(TTessera* engine);
  TTessera* GetScript() const { return Script; }
  // Registers fn with the bound engine and keeps it. A name the engine already holds
  // raises the engine's duplicate error; fn is then freed, not kept.
  TFunction* AddF(TFunction* fn);
  void RemoveFunctions();

  std::vector<TFunction*> OwnFunctions;

 protected:
  virtual void AddFunctions() = 0;
  void Notification(TComponent* component, TOperation operation) override;
  TTessera* Script = nullptr;
};

class TSS_API TtssFunc : public TComponent {
 public:
  explicit TtssFunc(TComponent* owner = nullptr);
  ~TtssFunc() override;

  void SetDeclaration(std::string_view text);
  void SetScript(TTessera* engine);
  TTessera* GetScript() const { return Script; }
  void SetEvalEvent(TOnEvalEvent handler);

  std::vector<TTypes*> Patterns;
  std::string Declaration;
  std::string Description;
  TCompFunction* FunctionObject = nullptr;
  std::string FuncName;
  TOnEvalEvent OnEval;
  int32_t ResultType = atVOID;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void ReadProcedure(std::string_view text);
  void ClearPatterns();
  TTessera* Script = nullptr;
  TTokenizer* Tokenizer = nullptr;
};

}  // namespace tss
