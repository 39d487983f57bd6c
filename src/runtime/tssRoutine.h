// tssRoutine.h - script routines (procedures and functions declared in the script text)
// and the functions a compile makes for its own statements (routines, CASE, TRY), which
// live as long as the tree that calls them.
//
// A routine's parameters, Result and local variables are data items of the routine, and
// the nodes of its body refer to them directly, as to any variable. A call makes them the
// innermost call's: when the routine is already running, the values of the outer call
// are set aside for the time of the inner one and put back afterwards. So a call costs a
// few moves, the body runs on the same paths as the rest of the script, and recursion
// gets fresh locals.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../runtime/tssExpr.h"
#include "../runtime/tssFunction.h"

namespace tss {

class TTessera;

namespace detail {

class TRoutineFunc;

// An error whose EXCEPT block is running: what ExceptionMessage, ExceptionLine and a bare
// RAISE see.
struct TCaughtError {
  std::exception_ptr Error;
  std::string Message;
  TScriptPos Pos;
};

// Everything a compile made besides its tree: the functions its statements call (owned;
// routines also stand in the engine's table while the tree is the engine's) and the
// state they share while the tree runs.
struct TScriptProduct {
  TScriptProduct() = default;
  ~TScriptProduct();
  TScriptProduct(const TScriptProduct&) = delete;
  TScriptProduct& operator=(const TScriptProduct&) = delete;

  TFunction* Own(TFunction* fn);

  std::vector<TFunction*> Owned;
  std::vector<TRoutineFunc*> Routines;  // in declaration order
  std::vector<TCaughtError> Caught;     // innermost last
  int Depth = 0;                        // routine calls in progress
  // The shared statement functions of the compile (made when first needed).
  TFunction* TryExcept = nullptr;
  TFunction* TryFinally = nullptr;
  TFunction* Raise = nullptr;
  TFunction* Reraise = nullptr;
  TFunction* ExceptionMessage = nullptr;
  TFunction* ExceptionLine = nullptr;
};

// One declared parameter, in declaration order.
struct TRoutineParam {
  std::string Name;    // upper case
  bool ByRef = false;  // a var parameter
  int32_t Type = atALL;
};

class TSS_API TRoutineFunc final : public TFunction {
 public:
  TRoutineFunc(std::string_view name, bool isFunction, int32_t resultType, std::vector<TRoutineParam> params,
               TScriptProduct* product);
  ~TRoutineFunc() override;

  void Evaluate(int pat, TArgs args, Variant& Result) override;
  void EvaluateFast(int pat, TArgs args, const Variant* const* vals, Variant& Result) override;

  // The routine's own data item of that (upper-case) name, or nullptr.
  TVariable* Local(std::string_view upperName) const;
  // Adds a local of the var section; false when the routine has one of that name.
  bool AddLocal(const std::string& upperName);
  // "function FIB(N: integer): integer", as the tree diagnostics show it.
  std::string Header() const;

  const bool IsFunction;
  std::vector<TRoutineParam> Params;
  // Params first (in order), then Result for a function, then the var section.
  std::vector<TVariable*> Locals;
  TVariable* ResultItem = nullptr;
  TFuncExpr* Body = nullptr;  // the BEGIN block; owned

  // Where the declaration stands: the compile matches the routine it registered ahead
  // of the text with the declaration it then meets.
  int DeclSource = -1;
  int32_t DeclPos = -1;
  bool Defined = false;

 private:
  void RunBody(const Variant* const* vals, size_t argc, Variant* refsOut, Variant& Result);
  struct TSaved {
    Variant Value;
    int32_t Type;
  };
  TScriptProduct* product_;
  bool hasRef_ = false;        // a var parameter among the parameters
  int active_ = 0;             // calls of this routine in progress
  std::vector<TSaved> saved_;  // the outer calls' locals, innermost last
};

// True when the calling thread's stack has less than the room a routine call needs
// left below the current frame.
TSS_API bool StackLow() noexcept;

// The routines of the engine's current compile, in declaration order.
TSS_API const std::vector<TRoutineFunc*>* ScriptRoutines(const TTessera& engine);

}  // namespace detail
}  // namespace tss
