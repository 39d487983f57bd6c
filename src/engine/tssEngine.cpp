// tssEngine.cpp - the engine's construction and destruction, its registries of data
// items, globals, host objects and functions, output, and the compile-and-execute
// cycle with script chaining. Tree diagnostics are in tssEngineTree.cpp.
#include "engine/tssEngine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "builtins/tssFunctions.h"
#include "engine/tssEngineInternal.h"
#include "platform/tssApplication.h"
#include "platform/tssFiles.h"
#include "platform/tssSysUtils.h"

namespace tss {
namespace {

// Makes the engine's registry the thread's current one for a compile or a run. The
// outermost activation leaves it current afterwards, so that a host that caught an
// error can still look up its line; a nested one (an engine run from inside another
// engine's host function) gives the outer engine its registry back.
class TActivation {
 public:
  explicit TActivation(const std::shared_ptr<TErrorStrings>& reg) : prev_(SetCurrentErrorStrings(reg)) {
    ++depth_;
  }
  ~TActivation() {
    if (--depth_ > 0) SetCurrentErrorStrings(std::move(prev_));
  }
  TActivation(const TActivation&) = delete;
  TActivation& operator=(const TActivation&) = delete;

 private:
  std::shared_ptr<TErrorStrings> prev_;
  static thread_local int depth_;
};
thread_local int TActivation::depth_ = 0;

// Clears the stop request and marks the engine busy for one Compile or Execute, in that
// order: a Stop from another thread that sees the engine busy comes after the clearing,
// so its request is kept for the run. (Busy first would leave a window in which the
// request is set and then wiped.)
class TBusyScope {
 public:
  TBusyScope(std::atomic<bool>& busy, std::atomic<bool>& stop) : busy_(busy) {
    stop.store(false, std::memory_order_seq_cst);
    busy_.store(true, std::memory_order_seq_cst);
  }
  ~TBusyScope() { busy_.store(false, std::memory_order_release); }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  std::atomic<bool>& busy_;
};

}  // namespace

TtssObject::TtssObject() = default;
TtssObject::~TtssObject() = default;
ITreeView::~ITreeView() = default;
ITextLines::~ITextLines() = default;

TTessera::TTessera(TComponent* owner)
    : TComponent(owner),
      registry_(std::make_shared<TErrorStrings>()),
      state_(std::make_unique<detail::TEngineState>()) {
  CurrentFile = std::string(MsgText(TMsg::msgMainModule));
  AddBuiltinFunctions(this);
}

TTessera::~TTessera() {
  // Bound libraries and function components unbind first, while the function table
  // still holds their functions: they withdraw and free their own, and the engine
  // frees only what is left. No side frees a function twice.
  NotifyRemoval();
  DeleteGlobals();
  delete Tree;
  Tree = nullptr;
  DropScriptProduct();
  for (TDataItem* d : DataItems)
    if (!d->IsGlobal) delete d;
  DataItems.clear();
  for (TDataItem* d : Globals) delete d;
  Globals.clear();
  for (TFunction* f : functions_) delete f;
  functions_.clear();
  for (TFunction* f : retired_) delete f;
  retired_.clear();
  state_->functions.Clear();
  for (TtssObject* o : Objects) delete o;
  Objects.clear();
  delete Tree;
  Tree = nullptr;
}

// ---- data items and globals ------------------------------------------------------

TDataItem* TTessera::FindDataItem(const std::vector<TDataItem*>& list, std::string_view name) {
  std::string upper = UpperAscii(name);
  for (TDataItem* d : list)
    if (d->Name == upper) return d;
  return nullptr;
}

namespace detail {

// The compiler meets every variable by name many times over; the index makes each
// meeting after the first one probe instead of a walk over all the data items.
TDataItem* TVariableIndex::Find(const std::vector<TDataItem*>& items, const std::string& upperName) {
  const uint32_t h = NameHash(upperName);
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask; slots_[i].pos1 != 0; i = (i + 1) & mask) {
      const TVarSlot& slot = slots_[i];
      if (slot.hash == h && slot.pos1 <= items.size()) {
        TDataItem* d = items[slot.pos1 - 1];
        if (SameName(d->Name, upperName)) return d;
      }
    }
  }
  for (size_t p = 0; p < items.size(); ++p) {
    if (items[p]->Name == upperName) {
      Add(h, p);
      return items[p];
    }
  }
  return nullptr;
}

void TVariableIndex::Clear() {
  slots_.clear();
  indexed_ = 0;
}

void TVariableIndex::Add(uint32_t hash, size_t pos) {
  if (pos >= UINT32_MAX) return;
  if ((indexed_ + 1) * 2 > slots_.size()) {
    std::vector<TVarSlot> old;
    old.swap(slots_);
    Clear();
    slots_.assign(old.empty() ? 64 : old.size() * 2, TVarSlot{});
    for (const TVarSlot& s : old)
      if (s.pos1 != 0) Add(s.hash, s.pos1 - 1);
  }
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].pos1 != 0) i = (i + 1) & mask;
  slots_[i] = TVarSlot{hash, uint32_t(pos + 1)};
  ++indexed_;
}

}  // namespace detail

TDataItem* TTessera::SetDataItem(std::vector<TDataItem*>& list, bool constant, std::string_view name,
                                 const Variant& value) {
  if (TDataItem* d = FindDataItem(list, name)) {
    d->SetValue(value);
    return d;
  }
  TDataItem* d;
  if (constant) {
    d = new TConstant(name, value);
  } else {
    d = new TVariable(name);
    d->SetValue(value);
  }
  d->IsGlobal = &list == &Globals;
  list.push_back(d);
  return d;
}

void TTessera::SetVar(std::string_view name, const Variant& value) {
  SetDataItem(DataItems, false, name, ScriptCast(value));
}

TDataItem* TTessera::GetVar(std::string_view name) { return FindDataItem(DataItems, name); }

TDataItem* TTessera::GetVarIndex(int i) {
  if (i < 0 || size_t(i) >= DataItems.size()) RaiseListIndexError(i);
  return DataItems[size_t(i)];
}

void TTessera::SetGlobal(std::string_view name, const Variant& value) {
  SetDataItem(Globals, false, name, ScriptCast(value));
  Compiled = false;
  ++generation_;
}

void TTessera::SetGlobalConst(std::string_view name, const Variant& value) {
  SetDataItem(Globals, true, name, ScriptCast(value));
  Compiled = false;
  ++generation_;
}

TDataItem* TTessera::GetGlobal(std::string_view name) { return FindDataItem(Globals, name); }

TDataItem* TTessera::GetGlobalIndex(int i) {
  if (i < 0 || size_t(i) >= Globals.size()) RaiseListIndexError(i);
  return Globals[size_t(i)];
}

void TTessera::DeleteGlobal(std::string_view name) {
  if (Running) return;
  TDataItem* d = FindDataItem(Globals, name);
  if (!d) RaisePlain(TMsg::msgVariableNotFound, {name});
  DataItems.erase(std::remove(DataItems.begin(), DataItems.end(), d), DataItems.end());
  state_->variables.Clear();
  Globals.erase(std::remove(Globals.begin(), Globals.end(), d), Globals.end());
  delete d;
  DropStaleTree();
}

void TTessera::DeleteGlobals() {
  if (Running) return;
  for (TDataItem* d : Globals) {
    DataItems.erase(std::remove(DataItems.begin(), DataItems.end(), d), DataItems.end());
    delete d;
  }
  state_->variables.Clear();
  Globals.clear();
  DropStaleTree();
}

void TTessera::DropStaleTree() {
  // The compiled tree holds pointers to the functions and globals it resolved; once one
  // of them is withdrawn (and its owner frees it) the tree must not be run or shown.
  // Nor may a kept one.
  Compiled = false;
  ++generation_;
  if (!Running) {
    delete Tree;
    Tree = nullptr;
    DropScriptProduct();
  }
}

int TTessera::AddDataItem(TDataItem* item) {
  DataItems.push_back(item);
  return int(DataItems.size()) - 1;
}

// ---- host objects ------------------------------------------------------------------

int TTessera::NewObj(TtssObject* obj) {
  for (size_t i = 0; i < Objects.size(); ++i) {
    if (!Objects[i]) {
      Objects[i] = obj;
      return int(i);
    }
  }
  Objects.push_back(obj);
  return int(Objects.size()) - 1;
}

TtssObject* TTessera::GetObj(int handle) {
  if (handle < 0 || size_t(handle) >= Objects.size()) RaiseRTE(TMsg::rteInvalidHandle, {});
  TtssObject* o = Objects[size_t(handle)];
  if (!o) RaiseRTE(TMsg::rteHandleClosed, {});
  return o;
}

void TTessera::FreeObj(int handle) {
  if (handle < 0 || size_t(handle) >= Objects.size()) RaiseListIndexError(handle);
  delete Objects[size_t(handle)];
  Objects[size_t(handle)] = nullptr;
}

// ---- output ------------------------------------------------------------------------

void TTessera::Send(std::string_view text) {
  const size_t n = Output.size() + text.size();
  if (n > Limits.MaxStringLength || n > Limits.MaxOutput) [[unlikely]] {
    if (n > Limits.MaxStringLength) RaiseRTE(TMsg::rteStringTooLong, {(long long)Limits.MaxStringLength});
    RaiseRTE(TMsg::rteOutputTooLong, {(long long)Limits.MaxOutput});
  }
  Output.append(text);
}

void TTessera::OutputTooLong(size_t before) {
  const size_t n = Output.size();
  Output.resize(before);
  if (n > Limits.MaxStringLength) RaiseRTE(TMsg::rteStringTooLong, {(long long)Limits.MaxStringLength});
  RaiseRTE(TMsg::rteOutputTooLong, {(long long)Limits.MaxOutput});
}

void TTessera::SendLn(std::string_view text) {
  Send(text);
  Send("\r\n");
}

// ---- function table ------------------------------------------------------------------

TFunction* TTessera::AddFunction(TFunction* fn) {
  if (state_->functions.Find(fn->Name)) RaisePlain(TMsg::msgFunctionAlreadyExists, {fn->Name});
  fn->Script = this;
  functions_.push_back(fn);
  state_->functions.Insert(fn);
  state_->callCache.fill({});
  // A name that was a variable's may now call the function: kept trees compiled otherwise.
  ++generation_;
  detail::NoteRunChange();
  return fn;
}

bool TTessera::DeleteFunction(TFunction* fn) {
  auto it = std::find(functions_.begin(), functions_.end(), fn);
  if (it == functions_.end()) return false;
  // A script routine belongs to its compile, which takes it out and frees it.
  if (const auto* p = state_->product.get())
    if (std::find(p->Routines.begin(), p->Routines.end(), fn) != p->Routines.end()) return false;
  functions_.erase(it);
  if (Running) fn->Withdrawn = true;
  detail::NoteRunChange();
  DropStaleTree();
  state_->functions.Erase(fn);
  state_->callCache.fill({});
  return true;
}

void TTessera::DisposeFunction(TFunction* fn) {
  if (Running)
    retired_.push_back(fn);
  else
    delete fn;
}

TFunction* TTessera::GetFunction(std::string_view upperName) const { return state_->functions.Find(upperName); }

namespace detail {

TFunction* TFunctionIndex::Find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const uint32_t h = NameHash(name);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const TSlot& s = slots_[i];
    if (s.fn == nullptr) return nullptr;
    if (s.hash == h && SameName(s.fn->Name, name)) return s.fn;
  }
}

void TFunctionIndex::Insert(TFunction* fn) {
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<TSlot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    for (const TSlot& s : old)
      if (s.fn) Insert(s.fn);
  }
  const uint32_t h = NameHash(fn->Name);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i].fn != nullptr) i = (i + 1) & mask;
  slots_[i] = {h, fn};
  ++count_;
}

// Removes fn if the index maps its name to it, closing the gap by moving back the
// entries after it that probed past it.
void TFunctionIndex::Erase(TFunction* fn) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = NameHash(fn->Name) & mask;
  while (slots_[i].fn != fn) {
    if (slots_[i].fn == nullptr) return;
    i = (i + 1) & mask;
  }
  for (size_t j = (i + 1) & mask; slots_[j].fn != nullptr; j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    // The entry at j may fill the gap at i unless its home lies cyclically in (i, j].
    const bool homeBetween = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!homeBetween) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = TSlot{};
  --count_;
}

void TFunctionIndex::Clear() {
  slots_.clear();
  count_ = 0;
}

}  // namespace detail

TFunction* TTessera::GetFunctionIndex(int i) const {
  if (i < 0 || size_t(i) >= functions_.size()) return nullptr;
  return functions_[size_t(i)];
}

// ---- compile and execute ---------------------------------------------------------------

void TTessera::SetText(std::string_view value) {
  Text = std::string(value);
  Compiled = false;
  CurrentFile = std::string(MsgText(TMsg::msgMainModule));
}

void TTessera::SetIncludePath(std::string_view value) {
  IncludePath = std::string(value);
  if (IncludePath.empty() || (IncludePath.back() != '/' && IncludePath.back() != '\\')) IncludePath += '/';
}

void TTessera::ShowError(const std::string& text) {
  const std::string& caption = Application().Title;
  if (OnErrorBox) {
    OnErrorBox(text, caption);
  } else {
    const std::string line = caption + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

bool TTessera::Compile() {
  if (Running || Busy()) return false;
  TBusyScope busy(busy_, StopRequested);
  TActivation activation(registry_);
  return CompileText();
}

// The compile itself, also Execute's: it leaves the stop request alone, which belongs to
// the Compile or Execute that was entered.
bool TTessera::CompileText() {
  try {
    delete Tree;
    Tree = nullptr;
    DropScriptProduct();
    registry_->Reset();
    includes_.clear();
    reusable_ = true;
    for (TDataItem* d : DataItems)
      if (!d->IsGlobal) delete d;
    DataItems.assign(Globals.begin(), Globals.end());
    state_->variables.Clear();
    TTokenizer tokenizer(Text, CurrentFile, Mode);
    Tokenizer = &tokenizer;
    try {
      // The constants a compile computes (CONST, folding) are bounded like a run's values,
      // from here on, when the last compile's items are gone.
      TStorageBudget budget(Limits.MaxMemory);
      Tree = detail::ReadScriptText(*this, Text, Mode);
    } catch (...) {
      Tokenizer = nullptr;
      delete Tree;
      Tree = nullptr;
      DropScriptProduct();
      throw;
    }
    Tokenizer = nullptr;
    Compiled = true;
    return true;
  } catch (const EScriptError& e) {
    if (Exceptions) throw;
    ShowError(e.Message);
    return false;
  }
}

namespace {

// Loads a chained script file; the error text names the file.
bool LoadLines(const std::string& path, std::string& out, std::string& error) {
  if (ReadTextLines(path, out)) return true;
  error = "Unable to open file \"" + path + "\"";
  return false;
}

}  // namespace

void TTessera::ClearVariables() {
  for (TDataItem* d : DataItems)
    if (!d->IsGlobal && dynamic_cast<TVariable*>(d)) d->Clear();
}

bool TTessera::Execute() {
  if (Running || Busy()) return false;
  TBusyScope busy(busy_, StopRequested);
  TActivation activation(registry_);
  bool pass = true;
  CurrentFile = std::string(MsgText(TMsg::msgMainModule));
  Output.clear();
  PendingSignal = TSignal::None;
  bool result = false;
  while (pass) {
    if (!Compiled) CompileText();
    Running = true;
    TSignal signal = TSignal::None;
    auto endPass = [&] {
      Running = false;
      pass = false;
      if (ReleaseVariables) ClearVariables();
      if (!retired_.empty()) {
        DropStaleTree();
        for (TFunction* f : retired_) delete f;
        retired_.clear();
      }
      for (auto& o : Objects) {
        if (o && o->AutoFree) {
          delete o;
          o = nullptr;
        }
      }
    };
    try {
      ClearVariables();
      if (!Tree) RaisePlain(TMsg::msgScriptNotCompiled, {});
      // A stop asked for while the text compiled ends the run before its first call.
      if (StopRequested.load(std::memory_order_acquire)) [[unlikely]]
        throw ERuntimeError(std::string(MsgText(TMsg::msgUserBreak)), Tree->Pos);
      // Taken once the last run's values are gone: what they free is no room for this one.
      TStorageBudget budget(Limits.MaxMemory);
      Tree->EvalCall();
      signal = PendingSignal;
      PendingSignal = TSignal::None;
      result = true;
    } catch (const ECall& e) {
      endPass();
      std::string text, error;
      if (!LoadLines(e.ErrorText, text, error)) throw ERuntimeError(error, e.ErrorPos);
      Text = std::move(text);
      Compiled = false;
      CurrentFile = e.ErrorText;
      pass = true;
      continue;
    } catch (const EScriptError& e) {
      endPass();
      PendingSignal = TSignal::None;
      if (Exceptions) throw;
      ShowError(e.Message);
      continue;
    } catch (...) {
      endPass();
      PendingSignal = TSignal::None;
      throw;
    }
    endPass();
    if (signal == TSignal::Break || signal == TSignal::Continue) RaiseSignal(signal);
  }
  return result;
}

// ---- kept trees ----------------------------------------------------------------------

TCompiledScript::TCompiledScript() = default;
TCompiledScript::~TCompiledScript() { Clear(); }

void TCompiledScript::Clear() {
  delete tree_;
  tree_ = nullptr;
  product_.reset();
  for (TDataItem* d : items_)
    if (!d->IsGlobal) delete d;
  items_.clear();
  registry_.reset();
  text_.clear();
  includes_.clear();
}

void TTessera::SetPageExtensions(std::vector<std::string> value) {
  if (value == pageExtensions_) return;
  pageExtensions_ = std::move(value);
  DropStaleTree();  // kept trees read their includes under the old names
}

void TTessera::NoteIncludedFile(const std::string& path) {
  // A layout included many times is checked once: the first note stands for all reads.
  for (const TIncludedFile& seen : includes_)
    if (seen.Path == path) return;
  TIncludedFile& f = includes_.emplace_back();
  f.Path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  f.Device = uint64_t(st.st_dev);
  f.Inode = uint64_t(st.st_ino);
  f.Size = uint64_t(st.st_size);
  f.MTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.Stated = true;
}

bool TTessera::TakeCompiled(TCompiledScript& into) {
  if (Running || Busy() || !Compiled || !Tree || !reusable_) return false;
  // After a chain the tree is the chained file's, not the one of the text set.
  if (CurrentFile != MsgText(TMsg::msgMainModule)) return false;
  into.Clear();
  // A kept tree's variables start its next run undefined: their values of the last run
  // would only hold memory while it waits.
  ClearVariables();
  into.tree_ = Tree;
  Tree = nullptr;
  if (state_->product) WithdrawRoutines(*state_->product);
  into.product_ = std::move(state_->product);
  Compiled = false;
  // Swaps keep the vectors' storage on both sides, so a cycle of take and restore
  // allocates nothing once warm.
  into.items_.swap(DataItems);
  DataItems.assign(Globals.begin(), Globals.end());
  state_->variables.Clear();
  into.registry_ = std::move(registry_);
  registry_ = spareRegistry_ ? std::move(spareRegistry_) : std::make_shared<TErrorStrings>();
  into.text_.swap(Text);
  Text.clear();
  into.includePath_ = IncludePath;
  into.includes_.swap(includes_);
  includes_.clear();
  into.generation_ = generation_;
  into.mode_ = Mode;
  into.maxNesting_ = Limits.MaxNesting;
  reusable_ = false;
  return true;
}

bool TTessera::RestoreCompiled(TCompiledScript& from) {
  if (Running || Busy() || !from.tree_) return false;
  if (from.generation_ != generation_ || from.mode_ != Mode || from.maxNesting_ != Limits.MaxNesting ||
      from.includePath_ != IncludePath)
    return false;
  delete Tree;
  DropScriptProduct();
  Tree = from.tree_;
  from.tree_ = nullptr;
  state_->product = std::move(from.product_);
  if (state_->product) EnterRoutines(*state_->product);
  DataItems.swap(from.items_);
  for (TDataItem* d : from.items_)
    if (!d->IsGlobal) delete d;
  from.items_.clear();
  state_->variables.Clear();
  // The registry of the tree just dropped is kept for the next take, emptied by the
  // next compile that uses it.
  spareRegistry_ = std::move(registry_);
  registry_ = std::move(from.registry_);
  Text.swap(from.text_);
  from.text_.clear();
  includes_.swap(from.includes_);
  from.includes_.clear();
  CurrentFile = MsgText(TMsg::msgMainModule);
  PendingSignal = TSignal::None;
  reusable_ = true;
  Compiled = true;
  return true;
}

// ---- script routines -------------------------------------------------------------------

detail::TScriptProduct* TTessera::ScriptProduct() const { return state_->product.get(); }

void TTessera::EnterRoutines(detail::TScriptProduct& product) {
  for (detail::TRoutineFunc* r : product.Routines) {
    r->Script = this;
    functions_.push_back(r);
    state_->functions.Insert(r);
  }
  state_->callCache.fill({});
}

void TTessera::WithdrawRoutines(detail::TScriptProduct& product) {
  for (detail::TRoutineFunc* r : product.Routines) {
    auto it = std::find(functions_.begin(), functions_.end(), r);
    if (it == functions_.end()) continue;
    functions_.erase(it);
    state_->functions.Erase(r);
  }
  state_->callCache.fill({});
}

void TTessera::DropScriptProduct() {
  if (!state_->product) return;
  WithdrawRoutines(*state_->product);
  state_->product.reset();
}

Variant TTessera::Call(std::string_view name, std::span<const Variant> args) {
  const bool outer = !Running;
  if (outer && Busy()) RaisePlain(TMsg::msgScriptNotCompiled, {});
  if (outer && !Compiled) Compile();
  const std::string upper = AnsiUpperCase(name);
  TFunction* fn = GetFunction(upper);
  if (!fn) RaisePlain(TMsg::rteFunctionUndefined, {upper});
  std::vector<std::unique_ptr<TConstExpr>> nodes;
  std::vector<TExpr*> list;
  nodes.reserve(args.size());
  list.reserve(args.size());
  for (const Variant& v : args) {
    nodes.push_back(std::make_unique<TConstExpr>(ScriptCast(v), ZeroPos()));
    list.push_back(nodes.back().get());
  }
  if (!outer) return fn->Eval(TArgs(list.data(), list.size()));
  TBusyScope busy(busy_, StopRequested);
  TActivation activation(registry_);
  PendingSignal = TSignal::None;
  Running = true;
  struct TIdleAgain {
    TTessera& e;
    ~TIdleAgain() {
      e.Running = false;
      e.PendingSignal = TSignal::None;
    }
  } idle{*this};
  return fn->Eval(TArgs(list.data(), list.size()));
}

void TTessera::Stop() {
  if (Running || Busy()) StopRequested.store(true, std::memory_order_release);
}

}  // namespace tss
