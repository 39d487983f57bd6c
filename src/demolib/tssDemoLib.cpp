// tssDemoLib.cpp - dmoCreate, dmoValue, dmoInc and dmoIncByValue over TdmoObj handles.
#include "demolib/tssDemoLib.h"

namespace tss {
namespace {

// A handle of another host object's class is as useless to these functions as a
// handle that was never issued.
TdmoObj* Obj(TTessera* scr, const Variant* const* v) {
  TtssObject* o = scr->GetObj(v[0]->AsInteger());
  // The cast gives null both for a null pointer and for an object of another class, so the single
  // test below covers both. The handle must be the first argument of each function that calls
  // this.
  auto* d = dynamic_cast<TdmoObj*>(o);
  if (!d) RaiseRTE(TMsg::rteInvalidHandle, {});
  return d;
}

// The caller must know that argument i exists in the matched signature; nothing is checked here.
int32_t Arg(const Variant* const* v, size_t i) { return v[i]->AsInteger(); }

class TdmoCreateFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(int32_t(Script->NewObj(new TdmoObj()))); }
};

class TdmoValueFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    TdmoObj* o = Obj(Script, v);
    // Pattern 0, with the handle alone, reads the value; the form with two arguments stores it. A
    // script's h.dmoValue := 5 compiles to that second form, with h as the first argument.
    if (pat == 0) {
      r = Variant(o->Value);
    } else {
      // The function is declared to return an integer, so storing needs a result too: dmoValue(h,
      // 5) returns 0, not 5.
      r = Variant(int32_t(0));
      o->Value = Arg(v, 1);
    }
  }
};

class TdmoIncFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant&) override {
    TdmoObj* o = Obj(Script, v);
    if (__builtin_add_overflow(o->Value, 1, &o->Value)) RaiseIntOverflow();
  }
};

class TdmoIncByValueFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant&) override {
    TdmoObj* o = Obj(Script, v);
    int32_t r;
    // The builtin writes the wrapped sum even when it reports an overflow, so it goes to a local
    // first. With Value at 2147483647 and an argument of 1 the error is raised and Value is
    // unchanged.
    if (__builtin_add_overflow(o->Value, Arg(v, 1), &r)) RaiseIntOverflow();
    o->Value = r;
  }
};

}  // namespace

TdmoObj::TdmoObj() { AutoFree = true; }
TdmoObj::~TdmoObj() = default;

TtssDemoLib::TtssDemoLib(TComponent* owner) : TtssLib(owner) {}
TtssDemoLib::~TtssDemoLib() = default;

void TtssDemoLib::AddFunctions() {
  AddF(new TdmoCreateFunc("dmoCreate", atINTEGER, {}));
  TFunction* value = AddF(new TdmoValueFunc("dmoValue", atINTEGER, {atINTEGER}));
  // Added after the reading form, which makes it the nonzero pattern that TdmoValueFunc takes as a
  // store.
  value->AddArgs({atINTEGER, atINTEGER});
  AddF(new TdmoIncFunc("dmoInc", atVOID, {atINTEGER}));
  AddF(new TdmoIncByValueFunc("dmoIncByValue", atVOID, {atINTEGER, atINTEGER}));
}

}  // namespace tss
