// tssEngine.h - TTessera, the engine component: script text and compiled tree, function
// table, globals, data items, host objects, output, the compile-and-execute cycle, the
// run hooks and the tree diagnostics. The compiler's methods are in compiler/.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../diagnostics/tssErrors.h"
#include "../platform/tssComponent.h"
#include "../platform/tssVariant.h"
#include "../runtime/tssExpr.h"
#include "../runtime/tssFunction.h"
#include "../tokenizer/tssTokenizer.h"

namespace tss {

class TTessera;
namespace detail {
struct TEngineState;
class TCompiler;
struct TScriptProduct;
}  // namespace detail


// A run hook of the engine (OnDebug, OnVarChange): a std::function whose assignment the
// engine sees, so that a handler a host assigns in the middle of a run takes effect at
// once. Called, tested and assigned as the std::function it holds.
template <class F>
class THook {
 public:
  THook() = default;
  THook(const THook&) = delete;
  THook& operator=(const THook&) = delete;
  THook& operator=(F f) {
    fn_ = std::move(f);
    detail::NoteRunChange();
    return *this;
  }
  THook& operator=(std::nullptr_t) {
    fn_ = nullptr;
    detail::NoteRunChange();
    return *this;
  }
  explicit operator bool() const noexcept { return bool(fn_); }
  friend bool operator==(const THook& h, std::nullptr_t) noexcept { return !h.fn_; }
  template <class... A>
  void operator()(A&&... a) const {
    fn_(std::forward<A>(a)...);
  }
  // The handler itself, for a host that keeps or passes it on.
  const F& Get() const noexcept { return fn_; }

 private:
  F fn_;
};

using TOnDebugEvent = std::function<void(TTessera* scr, TExpr* expr)>;
using TOnVarChangeEvent =
    std::function<void(TTessera* scr, TDataItem* item, const Variant& oldval, const Variant& newval)>;
// Receives a script error's full text and the application's title, where a desktop
// host would show a warning box. The default writes both to standard error.
using TOnErrorBoxEvent = std::function<void(const std::string& text, const std::string& caption)>;

// Base of host objects that scripts reach through integer handles.
class TSS_API TtssObject {
 public:
  TtssObject();
  virtual ~TtssObject();
  bool AutoFree = false;
};

// What a tree view needs to offer ShowTree.
class TSS_API ITreeView {
 public:
  virtual ~ITreeView();
  virtual void Clear() = 0;
  // Adds a node under parent (nullptr: a top-level node) and returns it.
  virtual void* AddChild(void* parent, const std::string& text, TExpr* data) = 0;
  virtual void ExpandAll() = 0;
};

// What a memo (a list of text lines) needs to offer LineOfPos and ColOfPos.
class TSS_API ITextLines {
 public:
  virtual ~ITextLines();
  virtual int Count() const = 0;
  virtual std::string Line(int i) const = 0;
};

// A file that a compile read besides its text (an include), as it was when read:
// a host that keeps the compiled tree compares these to see the file unchanged.
struct TIncludedFile {
  std::string Path;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Size = 0;
  int64_t MTimeNs = 0;
  bool Stated = false;  // false: the file could not be examined; the tree cannot be kept
};

// A compiled text taken out of an engine by TakeCompiled, to be put back by
// RestoreCompiled for later runs of the same text on the same engine. It owns the tree,
// the data items the compile made and the source registry the tree's positions point
// into; the engine's functions and globals it refers to stay the engine's.
class TSS_API TCompiledScript {
 public:
  TCompiledScript();
  ~TCompiledScript();
  TCompiledScript(const TCompiledScript&) = delete;
  TCompiledScript& operator=(const TCompiledScript&) = delete;

  bool Empty() const { return tree_ == nullptr; }
  const std::vector<TIncludedFile>& Includes() const { return includes_; }
  // Frees what it holds (the engine it came from must still exist).
  void Clear();

 private:
  friend class TTessera;
  TFuncExpr* tree_ = nullptr;
  std::vector<TDataItem*> items_;  // the engine's DataItems: its globals, then the compile's own
  std::shared_ptr<TErrorStrings> registry_;
  std::string text_;
  std::string includePath_;
  std::vector<TIncludedFile> includes_;
  uint64_t generation_ = 0;
  TTokenizerMode mode_ = TTokenizerMode::tmNormal;
  int maxNesting_ = 0;
  std::unique_ptr<detail::TScriptProduct> product_;  // the compile's routines and statements
};

// Limits that keep hostile or broken scripts from exhausting the process.
struct TEngineLimits {
  int MaxNesting = 1000;                  // nested expressions, blocks and includes at compile
  size_t MaxStringLength = size_t(1) << 30;  // bytes of one string value or of Output
  size_t MaxArrayElements = size_t(1) << 28;
  size_t MaxArrayBytes = size_t(1) << 30;     // storage of one array
  // Bytes that the strings and arrays made during one Execute may hold at once, on top
  // of what the thread held when it began (TStorageBudget); SIZE_MAX: no bound.
  size_t MaxMemory = SIZE_MAX;
  size_t MaxOutput = SIZE_MAX;  // bytes of Output; a string's limit bounds it too
  // Routine calls in progress at once; one more is "Stack overflow in NAME". The default
  // leaves ample room on a thread stack of 1 MiB, also in the sanitizer builds; a call
  // that finds its thread's stack nearly used up fails the same way whatever the bound.
  int MaxCallDepth = 200;
};

class TSS_API TTessera : public TComponent {
 public:
  explicit TTessera(TComponent* owner = nullptr);
  ~TTessera() override;

  // Host values, globals and data items.
  void SetVar(std::string_view name, const Variant& value);
  TDataItem* GetVar(std::string_view name);
  TDataItem* GetVarIndex(int i);
  void SetGlobal(std::string_view name, const Variant& value);
  void SetGlobalConst(std::string_view name, const Variant& value);
  TDataItem* GetGlobal(std::string_view name);
  TDataItem* GetGlobalIndex(int i);
  void DeleteGlobal(std::string_view name);
  void DeleteGlobals();
  int AddDataItem(TDataItem* item);
  TDataItem* FindDataItem(const std::vector<TDataItem*>& list, std::string_view name);
  TDataItem* SetDataItem(std::vector<TDataItem*>& list, bool constant, std::string_view name,
                         const Variant& value);

  // Host objects.
  int NewObj(TtssObject* obj);
  TtssObject* GetObj(int handle);
  void FreeObj(int handle);

  // Output.
  void Send(std::string_view text);
  void SendLn(std::string_view text);
  // For code that appends to Output itself: past either of its limits, takes back what
  // was appended since Output had the size before and raises the limit's error.
  TSS_HOT_INLINE void CheckOutput(size_t before) {
    if (Output.size() > Limits.MaxStringLength || Output.size() > Limits.MaxOutput) [[unlikely]]
      OutputTooLong(before);
  }
  // True when the script's own variables are cleared as a run ends, releasing their
  // storage (a server has no use for them afterwards). Off, a host reads them after
  // Execute; either way every run starts with them undefined.
  bool ReleaseVariables = false;

  // Function table.
  TFunction* AddFunction(TFunction* fn);
  bool DeleteFunction(TFunction* fn);
  TFunction* GetFunction(std::string_view upperName) const;
  TFunction* GetFunctionIndex(int i) const;
  // The table in registration order, to read: it changes only through AddFunction and
  // DeleteFunction, which keep the name index beside it in step.
  const std::vector<TFunction*>& Functions() const { return functions_; }
  // Frees a function taken back from the table, or, during a run, when the run ends:
  // the running tree may still point at it.
  void DisposeFunction(TFunction* fn);

  // The compile-and-execute cycle.
  void SetText(std::string_view value);
  const std::string& GetText() const { return Text; }
  void SetIncludePath(std::string_view value);
  // Extensions (with their dot) of page files: in an HTML mode, an include file named
  // with one is taken by that name and read as a page, in the engine's own mode.
  void SetPageExtensions(std::vector<std::string> value);
  const std::vector<std::string>& PageExtensions() const { return pageExtensions_; }
  bool Compile();
  bool Execute();
  // Safe from any thread. From the entry of Execute to its return, its compile
  // included, the request ends the run with "Script stopped."; while idle it does
  // nothing. (A Stop during a Compile of its own is cleared by the next Execute.)
  void Stop();
  // True from the entry of Compile or Execute to its return, compile included.
  bool Busy() const { return busy_.load(std::memory_order_acquire); }

  // Keeping compiled trees. The files the last compile included, and whether its tree
  // may run again with the same result as a fresh compile: not when a CONST expression
  // called a function that PureFunction does not accept (none, while it is unset), nor
  // when it read a variable.
  const std::vector<TIncludedFile>& IncludedFiles() const { return includes_; }
  bool CompileReusable() const { return Compiled && Tree && reusable_; }
  std::function<bool(const TFunction& fn)> PureFunction;
  // Moves the tree of the last compile, when it is reusable, idle and of the text set
  // by SetText (not of a chained file), into into (emptied first); the engine is left
  // with no tree. False, touching nothing, otherwise.
  bool TakeCompiled(TCompiledScript& into);
  // Puts back a tree taken from this engine, as if its text had just been compiled:
  // Execute runs it without compiling. False, touching nothing, while running or when
  // the engine changed since (functions, globals, mode, include path, limits).
  bool RestoreCompiled(TCompiledScript& from);

  // Script routines. Call runs the function of that name (a routine of the compiled
  // script, or any other function of the table) with the values as its arguments,
  // checked as a script's call would be, and returns its result. Compiles first when
  // the text is not compiled; from inside a run (a host function) it calls directly.
  Variant Call(std::string_view name, std::span<const Variant> args = {});
  // What the last compile made besides the tree (its routines among it); nullptr
  // before any compile that declared a routine or used CASE or TRY.
  detail::TScriptProduct* ScriptProduct() const;

  // Diagnostics.
  void ShowTree(ITreeView& view);
  static int LineOfPos(const ITextLines& memo, int pos);
  static int ColOfPos(const ITextLines& memo, int pos);
  // The text ShowTree gives a node.
  static std::string NodeText(TExpr* node);

  // The registry of source texts that this engine's positions point into.
  const std::shared_ptr<TErrorStrings>& Registry() const { return registry_; }

  bool Blocking = false;
  bool Exceptions = true;
  std::atomic<bool> Running{false};
  TFuncExpr* Tree = nullptr;
  std::vector<TDataItem*> Globals;
  std::string IncludePath;
  bool Compiled = false;
  std::vector<TDataItem*> DataItems;
  TTokenizerMode Mode = TTokenizerMode::tmNormal;
  std::vector<TtssObject*> Objects;
  THook<TOnDebugEvent> OnDebug;
  THook<TOnVarChangeEvent> OnVarChange;
  TOnErrorBoxEvent OnErrorBox;
  std::string Output;
  std::string CurrentFile;
  std::atomic<bool> StopRequested{false};
  std::string Text;
  TTokenizer* Tokenizer = nullptr;
  TEngineLimits Limits;

  // break/continue/exit on their way to the loop or to Execute.
  TSignal PendingSignal = TSignal::None;

  // Compiles the token stream of Tokenizer into a "SCRIPT" node that the caller owns;
  // Compile calls it over Text. The grammar's rules are the compiler's own
  // (compiler/tssCompiler.h).
  TFuncExpr* ReadScript();

 private:
  void ShowError(const std::string& text);
  [[noreturn]] void OutputTooLong(size_t before);
  void ClearVariables();
  bool CompileText();
  void DropStaleTree();
  void AddTreeNode(ITreeView& view, void* parent, TExpr* node);

  std::vector<TFunction*> functions_;
  std::shared_ptr<TErrorStrings> registry_;
  std::atomic<bool> busy_{false};
  std::vector<TFunction*> retired_;
  // Kept trees.
  std::vector<TIncludedFile> includes_;
  bool reusable_ = false;
  uint64_t generation_ = 1;  // moves on whenever what a compile depends on changes
  std::shared_ptr<TErrorStrings> spareRegistry_;
  std::vector<std::string> pageExtensions_;
  void NoteIncludedFile(const std::string& path);
  // The compile's routines enter and leave the table with its tree, without counting as
  // a change of the table for kept trees.
  void EnterRoutines(detail::TScriptProduct& product);
  void WithdrawRoutines(detail::TScriptProduct& product);
  void DropScriptProduct();
  // The name index of the table, the compiler's call cache and its variable index.
  std::unique_ptr<detail::TEngineState> state_;
  friend class detail::TCompiler;
};

// Raises the positioned error of the signal still pending after a host-facing Eval.
[[noreturn]] TSS_API void RaiseSignal(TSignal s);

}  // namespace tss
