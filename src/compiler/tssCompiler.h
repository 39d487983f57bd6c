// tssCompiler.h - the recursive-descent compiler over an engine's current Tokenizer.
// Internal: a host compiles through TTessera::Compile or ReadScript. The grammar's rules
// are methods of their own class so that the installed engine header need not carry
// them; they work on the engine's registries as the engine's own methods would.
#pragma once
#include <cstdint>
#include <string>

#include "engine/tssComp.h"
#include "engine/tssCompInternal.h"

namespace tss::detail {

class TCompiler {
 public:
  explicit TCompiler(TTessera& engine);
  TCompiler(const TCompiler&) = delete;
  TCompiler& operator=(const TCompiler&) = delete;

  TFuncExpr* ReadScript();
  TExpr* ReadBlock();
  TExpr* ReadStmnt();
  TExpr* ReadSwitch();
  TExpr* ReadHTML();
  TExpr* ReadSend();
  TExpr* ReadIf();
  TExpr* ReadFor();
  TExpr* ReadWhile();
  TExpr* ReadRepeat();
  TExpr* ReadAssign(TExpr* target);
  void ReadConstDef();
  bool ReproducibleConst(const TExpr* e) const;
  TExpr* ReadExpr();
  TExpr* ReadExprAdd();
  TExpr* ReadExprMult();
  TExpr* ReadTerm();
  TExpr* ReadConstFValue();
  TExpr* ReadItem();
  TExpr* ReadFunc();
  void ReadFuncArgs(TFuncExpr* call);
  TExpr* ReadMember(TExpr* object);

 private:
  void EnterNesting();
  template <TExpr* (TCompiler::*Operand)(), bool (*IsOperator)(TTokenType)>
  TExpr* ReadBinaryLevel();
  TFuncExpr* NewCall(const char* name, const TScriptPos& pos);
  bool JoinConstants(TExpr* left, const TExpr* right, const TScriptPos& pos);
  TDataItem* FindVariable(const std::string& upperName);
  TDataItem* NewVariable(const std::string& upperName);

  TTessera& e_;
  TEngineState& state_;
  int nesting_ = 0;
  friend class TNestingGuard;
};

}  // namespace tss::detail
