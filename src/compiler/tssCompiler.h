// tssCompiler.h - the recursive-descent compiler over an engine's current Tokenizer.
// Internal: a host compiles through TTessera::Compile or ReadScript. The grammar's rules
// are methods of their own class so that the installed engine header need not carry
// them; they work on the engine's registries as the engine's own methods would.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tssEngine.h"
#include "engine/tssEngineInternal.h"

namespace tss::detail {

class TCaseFunc;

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

  // Routines, CASE, TRY and RAISE (tssCompilerRoutines.cpp).
  // A whole text: its routines are registered before it is read, so that a call may
  // stand before the declaration.
  TFuncExpr* ReadScriptOf(std::string_view text, TTokenizerMode mode);
  // At the start of a statement: reads a routine declaration (stmt none), CASE, TRY or
  // RAISE, recognised where the word could not start a valid statement before them.
  bool ReadExtension(TExpr*& stmt);
  void ReadRoutine();
  TExpr* ReadCase();
  TExpr* ReadTry();
  TExpr* ReadRaise();

 private:
  struct TRoutineHeader {
    std::string Name;
    bool IsFunction = false;
    std::vector<TRoutineParam> Params;
    int32_t ResultType = atVOID;
  };
  static void ReadRoutineHeader(TTokenizer& tk, TRoutineHeader& h);
  static int32_t ReadTypeWords(TTokenizer& tk);
  void Prescan(std::string_view text, TTokenizerMode mode);
  TRoutineFunc* NewRoutine(TRoutineHeader& h, int32_t declPos);
  TScriptProduct& Product();
  bool AtWord(const char* word);
  bool AtClause(const char* word);
  TExpr* ReadExceptionInfo();
  void ReadCaseLabel(TCaseFunc& fn, int32_t& kind, int branch);
  void CheckLoopSignals(TExpr* e, const std::string& routine);
  TFuncExpr* ReadStatementsUntilEnd(const TScriptPos& pos);

  TRoutineFunc* routine_ = nullptr;  // the routine whose body is being read
  int exceptDepth_ = 0;              // EXCEPT blocks around the text being read
  int source_ = 0;                   // the text being read: the main text or an include
  int sources_ = 0;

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
