// tssEngineLib.cpp - binding and unbinding of function libraries and function components,
// and the reader of function declarations.
#include "engine/tssEngineLib.h"

#include <memory>

namespace tss {

// ---- function libraries ------------------------------------------------------------------

TtssLib::TtssLib(TComponent* owner) : TComponent(owner) {}

TtssLib::~TtssLib() { SetScript(nullptr); }

void TtssLib::SetScript(TTessera* engine) {
  if (Script) {
    RemoveFunctions();
    RemoveFreeNotification(Script);
  }
  Script = engine;
  if (!Script) return;
  Script->FreeNotification(this);
  if (Designing()) return;
  AddFunctions();
}

TFunction* TtssLib::AddF(TFunction* fn) {
  std::unique_ptr<TFunction> owned(fn);
  fn->Lib = this;
  Script->AddFunction(fn);
  OwnFunctions.push_back(owned.release());
  return fn;
}

void TtssLib::RemoveFunctions() {
  for (TFunction* f : OwnFunctions)
    if (Script && Script->DeleteFunction(f)) Script->DisposeFunction(f);
  OwnFunctions.clear();
}

void TtssLib::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == Script) SetScript(nullptr);
}

// ---- function components ------------------------------------------------------------------

TtssFunc::TtssFunc(TComponent* owner) : TComponent(owner) {}

TtssFunc::~TtssFunc() {
  SetScript(nullptr);
  ClearPatterns();
  delete FunctionObject;
}

void TtssFunc::ClearPatterns() {
  for (TTypes* t : Patterns) delete t;
  Patterns.clear();
}

void TtssFunc::SetEvalEvent(TOnEvalEvent handler) {
  if (FunctionObject) FunctionObject->OnEval = handler;
  OnEval = std::move(handler);
}

void TtssFunc::SetScript(TTessera* engine) {
  if (Script) {
    if (FunctionObject) {
      Script->DeleteFunction(FunctionObject);
      Script->DisposeFunction(FunctionObject);
      FunctionObject = nullptr;
    }
    RemoveFreeNotification(Script);
  } else if (FunctionObject) {
    delete FunctionObject;
    FunctionObject = nullptr;
  }
  Script = engine;
  if (!Script) return;
  Script->FreeNotification(this);
  if (Designing()) return;
  FunctionObject = new TCompFunction(FuncName, ResultType);
  for (TTypes* t : Patterns) FunctionObject->AddTypes(new TTypes(*t));
  FunctionObject->FuncComponent = this;
  FunctionObject->OnEval = OnEval;
  Script->AddFunction(FunctionObject);
}

void TtssFunc::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == Script) SetScript(nullptr);
}

void TtssFunc::SetDeclaration(std::string_view text) {
  if (text.empty()) RaisePlain(TMsg::msgInvalidDeclaration, {text});
  Declaration = std::string(text);
  FuncName.clear();
  ClearPatterns();
  ReadProcedure(Declaration);
}

namespace {

// The code of a type keyword of the declaration notation, or 0.
int32_t TypeKeyword(TTokenType t) {
  switch (t) {
    case TTokenType::ttINTEGER: return atINTEGER;
    case TTokenType::ttFLOAT: return atFLOAT;
    case TTokenType::ttSTRING: return atSTRING;
    case TTokenType::ttBOOLEAN: return atBOOLEAN;
    case TTokenType::ttMULT: return atMULT;
    case TTokenType::ttADD: return atADD;
    case TTokenType::ttALL: return atALL;
    case TTokenType::ttVOID: return atVOID;
    default: return 0;
  }
}

int32_t CurrentTypeKeyword(TTokenizer& tk) {
  tk.Test(TTokenType::ttNone);
  TToken* t = tk.GetToken();
  return t ? TypeKeyword(t->FTyp) : 0;
}

}  // namespace

// Declaration -> name [ Pattern { ',' Pattern } ] [ ':' [ARRAY] type { type } [ ';' ... ] ]
// Pattern     -> '(' [ Param { ',' Param } ] ')'
// Param       -> [ VAR | FUNC ] [ ARRAY ] type { type } [ OPEN ]
void TtssFunc::ReadProcedure(std::string_view text) {
  using TT = TTokenType;
  TTokenizer tk(text, Name + ".Declaration", TTokenizerMode::tmNormal);
  Tokenizer = &tk;
  struct TReset {
    TTokenizer*& t;
    ~TReset() { t = nullptr; }
  } reset{Tokenizer};

  if (!tk.Test(TT::ttNAME)) tk.ScanError(std::string(MsgText(TMsg::cpeNameExpected)));
  {
    TToken* name = tk.GetToken();
    // The name as written: the token holds it upper-cased, the text holds the original.
    size_t at = name->FPos.Pos > 0 ? size_t(name->FPos.Pos - 1) : 0;
    FuncName = at + name->FString.size() <= text.size() ? std::string(text.substr(at, name->FString.size()))
                                                        : name->FString;
  }
  tk.TestDelete(TT::ttNAME);

  auto readParam = [&]() -> int32_t {
    int32_t t = 0;
    if (tk.TestDelete(TT::ttVAR))
      t |= atVAR;
    else if (tk.TestDelete(TT::ttFUNC))
      t |= atFUNC;
    if (tk.TestDelete(TT::ttARRAY)) t |= atARRAY;
    int32_t k = CurrentTypeKeyword(tk);
    if (!k) tk.ScanError(std::string(MsgText(TMsg::cpeTypeExpected)));
    while (k) {
      t |= k;
      tk.TestDelete(tk.GetToken()->FTyp);
      k = CurrentTypeKeyword(tk);
    }
    if (tk.TestDelete(TT::ttOPEN)) t |= atOPEN;
    return t;
  };
  auto readPattern = [&]() {
    auto pattern = std::make_unique<TTypes>();
    tk.TestDelete(TT::ttBLEFT);
    if (!tk.TestDelete(TT::ttBRIGHT)) {
      for (;;) {
        pattern->AddType(readParam());
        if (tk.TestDelete(TT::ttBRIGHT)) break;
        if (tk.TestDelete(TT::ttCOMMA)) continue;
        tk.ScanError(std::string(MsgText(TMsg::cpeBrackRightExpected)));
      }
    }
    Patterns.push_back(pattern.release());
  };

  if (tk.Test(TT::ttBLEFT)) {
    readPattern();
    while (tk.TestDelete(TT::ttCOMMA)) {
      if (!tk.Test(TT::ttBLEFT)) tk.ScanError(std::string(MsgText(TMsg::cpeBrackLeftExpected)));
      readPattern();
    }
  } else {
    Patterns.push_back(new TTypes());
  }

  ResultType = atVOID;
  if (tk.TestDelete(TT::ttDPOINT)) {
    int32_t r = 0;
    if (tk.TestDelete(TT::ttARRAY)) r |= atARRAY;
    int32_t k = CurrentTypeKeyword(tk);
    if (!k) tk.ScanError(std::string(MsgText(TMsg::cpeTypeExpected)));
    while (tk.HasTokens() && !tk.Test(TT::ttSEMI)) {
      k = CurrentTypeKeyword(tk);
      if (!k) tk.ScanError(std::string(MsgText(TMsg::cpeTypeExpected)));
      r |= k;
      tk.TestDelete(tk.GetToken()->FTyp);
    }
    ResultType = r;
  }
}

}  // namespace tss
