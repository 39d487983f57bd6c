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
#include <new>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../runtime/tssCallState.h"
#include "../runtime/tssExpr.h"
#include "../runtime/tssFunction.h"

namespace tss {

class TTessera;

namespace detail {

class TRoutineFunc;
struct TLowered;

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
  // Works out which routines are Clean, once every routine has its body.
  void SettleClean();

  std::vector<TFunction*> Owned;
  std::vector<TRoutineFunc*> Routines;  // in declaration order
  std::vector<TCaughtError> Caught;     // innermost last
  int Depth = 0;                        // routine calls in progress
  bool CleanSettled = false;            // the routines' Clean flags are known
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
  // Whether a call of the routine, on whichever path its body runs, can neither run host
  // code nor change a variable of the script other than by storing into an element of
  // an array: it calls only the engine's own functions and routines of the same sort,
  // and its stores go to its own locals. Known once the compile has defined every
  // routine it declared. A lowered form may call such a routine as it calls the
  // engine's functions, and only such a routine's body is lowered.
  bool Clean();

  const bool IsFunction;
  std::vector<TRoutineParam> Params;
  // Params first (in order), then Result for a function, then the var section.
  std::vector<TVariable*> Locals;
  TVariable* ResultItem = nullptr;
  TFuncExpr* Body = nullptr;  // the BEGIN block; owned

  // The body's lowered form when a lowered call may enter it: built, and what it assumed
  // still holds.
  const TLowered* LoweredNow() const {
    return lowered_ && RunChangesNow() == loweredChanges_ ? lowered_ : nullptr;
  }
  // Routine calls of the compile in progress (the recursion bound counts them).
  int& CallDepth() const { return product_->Depth; }

  // A lowered form's call with argument values of the declared kinds (moved from): the
  // body's lowered form run straight, when nothing watches the run, it is built and
  // still holds, and the recursion bound is not near; false, having done nothing,
  // otherwise, and the engine's call (EvaluateFast) then decides all of that afresh.
  bool RunLoweredCall(Variant* in, size_t argc, Variant& Result);
  // The same with set(i, local) giving parameter i its value.
  // Take(result item) reads what the call returns before the locals are put back.
  // N: the count of locals when known to the caller (its loops unrolled), else 0.
  template <size_t N, class SetArg, class Take>
  bool EnterLowered(size_t argc, SetArg&& set, Take&& take);

  // Where the declaration stands: the compile matches the routine it registered ahead
  // of the text with the declaration it then meets.
  int DeclSource = -1;
  int32_t DeclPos = -1;
  bool Defined = false;

 private:
  void RunBody(const Variant* const* vals, size_t argc, Variant* refsOut, Variant& Result);
  // The body's lowered form, when this call may run it (nothing watches the run, what
  // it assumed holds, the arguments are of the declared kinds); else null.
  const TLowered* LoweredFor();
  bool BodyClean() const;
  friend struct TScriptProduct;
  TScriptProduct* product_;
  bool hasRef_ = false;        // a var parameter among the parameters
  int active_ = 0;             // calls of this routine in progress
  template <size_t N>
  struct TFrame;
  bool clean_ = false;
  uint8_t lowerTries_ = 0;
  TLowered* lowered_ = nullptr;
  std::vector<TLowered*> retired_;  // lowered forms whose assumptions broke, at most kMaxRoutineLowerings
  uint64_t loweredChanges_ = 0;  // the change count when the lowered body's assumptions last held
};

// Whether fn is a script routine whose calls are Clean.
bool IsCleanRoutine(TFunction* fn);

// The lowest frame address at which the calling thread may start a routine call: 0 until
// it is worked out, 1 when the thread's stack could not be found.
struct TStackBounds {
  uintptr_t limit = 0;
};
extern constinit thread_local TStackBounds tStack;
uintptr_t StackLimitSlow() noexcept;

// True when the calling thread's stack has less than the room a routine call needs
// left below the current frame.
TSS_HOT_INLINE bool StackLow() noexcept {
  uintptr_t limit = tStack.limit;
  if (limit == 0) [[unlikely]] limit = StackLimitSlow();
  return uintptr_t(__builtin_frame_address(0)) < limit;
}

// Locals a call sets aside on its own stack frame before it takes the heap.
constexpr size_t kFrameLocals = 8;

// One call's hold on a routine's locals: the outer call's values set aside on entry (on
// this stack frame, as bits: no reference counted on the way out and back), and whatever
// way the call ends, put back, or for the outermost call the locals emptied, so that
// nothing of a finished call stays behind (strings, arrays). N: the count of locals when
// the caller knows it (its loops unrolled), else 0.
template <size_t N>
struct TRoutineFunc::TFrame {
  struct TRaw {
    int64_t bits;
    uint16_t vt;
    int32_t type;
  };
  TRoutineFunc& r;
  TVariable* const* locals;
  const size_t n;
  TRaw* saved = nullptr;  // null for the outermost call
  TRaw inline_[kFrameLocals];
  std::unique_ptr<TRaw[]> heap_;

  TSS_HOT_INLINE explicit TFrame(TRoutineFunc& routine)
      : r(routine), locals(routine.Locals.data()), n(N ? N : routine.Locals.size()) {
    if (r.active_ > 0) {
      if (n > kFrameLocals) [[unlikely]] heap_.reset(new TRaw[n]);  // before anything moves
      saved = heap_ ? heap_.get() : inline_;
      for (size_t i = 0; i < n; ++i) {
        TVariable* l = locals[i];
        saved[i] = {l->Value.InPlace().Bits(), l->Value.VType(), l->DataType};
        l->Value.InPlace().ForgetBits();
        l->DataType = atVAR | atVOID;
      }
    }
    ++r.active_;
    ++r.product_->Depth;
  }
  TSS_HOT_INLINE ~TFrame() {
    --r.active_;
    --r.product_->Depth;
    for (size_t i = 0; i < n; ++i) {
      TVariable* l = locals[i];
      l->Value.InPlace().Clear();
      if (saved) {
        l->Value.InPlace().AdoptBits(saved[i].vt, saved[i].bits);
        l->DataType = saved[i].type;
      } else {
        l->DataType = atVAR | atVOID;
      }
    }
  }
  TFrame(const TFrame&) = delete;
  TFrame& operator=(const TFrame&) = delete;

  // An argument read in place from the routine's own locals (a recursive call passing its
  // parameter on) is now among the set-aside values: a copy of it, and aside set.
  Variant Source(const Variant* v, bool& aside) const {
    if (saved)
      for (size_t j = 0; j < n; ++j)
        if (v == &locals[j]->Value.Get()) {
          aside = true;
          return Variant::CopyOfBits(saved[j].vt, saved[j].bits);
        }
    aside = false;
    return Variant();
  }
};
// The routines of the engine's current compile, in declaration order.
TSS_API const std::vector<TRoutineFunc*>* ScriptRoutines(const TTessera& engine);

}  // namespace detail
}  // namespace tss
