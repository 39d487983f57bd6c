// tssDemoLib.cpp - dmoCreate, dmoValue, dmoInc and dmoIncByValue over TdmoObj handles.
#include "demolib/tssDemoLib.h"

namespace tss {
namespace {

// A handle of another host object's class is as useless to these functions as a
// handle that was never issued.
TdmoObj* Obj(TTessera* scr, TArgs a) {
  TtssObject* o = scr->GetObj(static_cast<const TConstExpr*>(a[0])->Value.AsInteger());
  auto* d = dynamic_cast<TdmoObj*>(o);
  if (!d) RaiseRTE(TMsg::rteInvalidHandle, {});
  return d;
}

int32_t Arg(TArgs a, size_t i) { return static_cast<const TConstExpr*>(a[i])->Value.AsInteger(); }

class TdmoCreateFunc final : public TFunction {
 public:
  using TFunction::TFunction;
  void Evaluate(int, TArgs, Variant& r) override { r = Variant(int32_t(Script->NewObj(new TdmoObj()))); }
};

class TdmoValueFunc final : public TFunction {
 public:
  using TFunction::TFunction;
  void Evaluate(int pat, TArgs a, Variant& r) override {
    TdmoObj* o = Obj(Script, a);
    if (pat == 0) {
      r = Variant(o->Value);
    } else {
      r = Variant(int32_t(0));
      o->Value = Arg(a, 1);
    }
  }
};

class TdmoIncFunc final : public TFunction {
 public:
  using TFunction::TFunction;
  void Evaluate(int, TArgs a, Variant&) override {
    TdmoObj* o = Obj(Script, a);
    if (__builtin_add_overflow(o->Value, 1, &o->Value)) RaiseIntOverflow();
  }
};

class TdmoIncByValueFunc final : public TFunction {
 public:
  using TFunction::TFunction;
  void Evaluate(int, TArgs a, Variant&) override {
    TdmoObj* o = Obj(Script, a);
    int32_t r;
    if (__builtin_add_overflow(o->Value, Arg(a, 1), &r)) RaiseIntOverflow();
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
  value->AddArgs({atINTEGER, atINTEGER});
  AddF(new TdmoIncFunc("dmoInc", atVOID, {atINTEGER}));
  AddF(new TdmoIncByValueFunc("dmoIncByValue", atVOID, {atINTEGER, atINTEGER}));
}

}  // namespace tss
