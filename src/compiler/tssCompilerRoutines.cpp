// tssCompilerRoutines.cpp - the compiler's part of routines, CASE, TRY and RAISE.
//
// None of their words is a keyword: each is recognised at the start of a statement
// only where no valid statement could have started with it before (PROCEDURE or
// FUNCTION followed by a name; CASE, TRY or RAISE not followed by ":=", "[" or a
// member, and not the name of a function), so scripts that use them as variable names
// keep their meaning. OF, EXCEPT and FINALLY are read the same way inside the
// statements they belong to.
#include <memory>

#include "builtins/tssLanguageFuncs.h"
#include "compiler/tssCompiler.h"

namespace tss::detail {
namespace {

using TT = TTokenType;
using UExpr = std::unique_ptr<TExpr>;

TT PeekType(TTokenizer* tk) {
  tk->Test(TT::ttNone);
  TToken* t = tk->GetToken();
  return t ? t->FTyp : TT::ttNone;
}

[[noreturn]] void Fail(TTokenizer& tk, TMsg id, std::initializer_list<TFmtArg> args = {}) {
  tk.ScanError(FormatMsg(id, args));
}

// Whether the text can declare a routine at all: most texts are then read once only.
bool MayDeclareRoutines(std::string_view text) {
  static constexpr std::string_view kWords[] = {"PROCEDURE", "FUNCTION"};
  for (std::string_view w : kWords) {
    for (size_t i = 0; i + w.size() <= text.size(); ++i) {
      if ((text[i] & 0xDF) != w[0]) continue;
      size_t k = 1;
      while (k < w.size() && (text[i + k] & 0xDF) == w[k]) ++k;
      if (k == w.size()) return true;
    }
  }
  return false;
}

}  // namespace

TScriptProduct& TCompiler::Product() {
  if (!state_.product) state_.product = std::make_unique<TScriptProduct>();
  return *state_.product;
}

TFuncExpr* TCompiler::ReadScriptOf(std::string_view text, TTokenizerMode mode) {
  source_ = ++sources_;
  Prescan(text, mode);
  std::unique_ptr<TFuncExpr> tree(ReadScript());
  if (state_.product)
    for (TRoutineFunc* r : state_.product->Routines)
      if (r->DeclSource == source_ && !r->Defined)
        Fail(*e_.Tokenizer, TMsg::cpeInvalidInstruction);
  return tree.release();
}

// Registers the routines the text declares, by a pass over its tokens of their own (in
// a registry of their own, so that the compile's positions are not touched). Anything
// it cannot read is left for the compile proper to report.
void TCompiler::Prescan(std::string_view text, TTokenizerMode mode) {
  if (!MayDeclareRoutines(text)) return;
  TErrorStringsScope scratch(std::make_shared<TErrorStrings>());
  try {
    TTokenizer tk(text, std::string_view(), mode);
    while (tk.HasTokens()) {
      TToken* t = tk.GetToken();
      if (t->FTyp == TT::ttNAME && (t->FString == "PROCEDURE" || t->FString == "FUNCTION") && tk.NextTest(TT::ttNAME)) {
        TRoutineHeader h;
        h.IsFunction = t->FString == "FUNCTION";
        tk.TestDelete(TT::ttNAME);
        tk.Test(TT::ttNAME);
        const int32_t pos = tk.FTokenPos.Pos;
        ReadRoutineHeader(tk, h);
        if (!e_.GetFunction(h.Name)) NewRoutine(h, pos);
        continue;
      }
      tk.ReadToken();
    }
  } catch (const Exception&) {
  }
}

TRoutineFunc* TCompiler::NewRoutine(TRoutineHeader& h, int32_t declPos) {
  TScriptProduct& p = Product();
  auto* r = new TRoutineFunc(h.Name, h.IsFunction, h.IsFunction ? h.ResultType : atVOID, std::move(h.Params), &p);
  p.Own(r);
  p.Routines.push_back(r);
  r->DeclSource = source_;
  r->DeclPos = declPos;
  r->Script = &e_;
  e_.functions_.push_back(r);
  state_.functions.Insert(r);
  state_.callCache.fill({});
  return r;
}

// Type -> [ ARRAY ] typeword { typeword }, the words of the host-function declarations.
int32_t TCompiler::ReadTypeWords(TTokenizer& tk) {
  int32_t t = 0;
  if (tk.TestDelete(TT::ttARRAY)) t |= atARRAY;
  bool any = false;
  for (;;) {
    int32_t code;
    switch (PeekType(&tk)) {
      case TT::ttINTEGER: code = atINTEGER; break;
      case TT::ttFLOAT: code = atFLOAT; break;
      case TT::ttSTRING: code = atSTRING; break;
      case TT::ttBOOLEAN: code = atBOOLEAN; break;
      case TT::ttMULT: code = atMULT; break;
      case TT::ttADD: code = atADD; break;
      case TT::ttALL: code = atALL; break;
      case TT::ttVOID: code = atVOID; break;
      default: code = 0; break;
    }
    if (!code) break;
    tk.TestDelete(PeekType(&tk));
    t |= code;
    any = true;
  }
  if (!any) Fail(tk, TMsg::cpeTypeExpected);
  return t;
}

// Header -> name [ '(' [ Group { ';' Group } ] ')' ] [ ':' Type ] ';'
// Group -> [ VAR ] name { ',' name } ':' Type
void TCompiler::ReadRoutineHeader(TTokenizer& tk, TRoutineHeader& h) {
  if (!tk.Test(TT::ttNAME)) Fail(tk, TMsg::cpeNameExpected);
  h.Name = tk.GetToken()->FString;
  tk.TestDelete(TT::ttNAME);
  if (tk.TestDelete(TT::ttBLEFT) && !tk.TestDelete(TT::ttBRIGHT)) {
    do {
      const bool byRef = tk.TestDelete(TT::ttVAR);
      const size_t first = h.Params.size();
      do {
        if (!tk.Test(TT::ttNAME)) Fail(tk, TMsg::cpeNameExpected);
        const std::string& name = tk.GetToken()->FString;
        bool twice = h.IsFunction && name == "RESULT";
        for (const TRoutineParam& p : h.Params) twice = twice || p.Name == name;
        if (twice) Fail(tk, TMsg::cpeNameDeclaredTwice, {name});
        h.Params.push_back({name, byRef, 0});
        tk.TestDelete(TT::ttNAME);
      } while (tk.TestDelete(TT::ttCOMMA));
      if (!tk.TestDelete(TT::ttDPOINT)) Fail(tk, TMsg::cpeColonExpected);
      const int32_t t = ReadTypeWords(tk);
      // A var parameter also takes a variable without a value yet (an out parameter).
      for (size_t i = first; i < h.Params.size(); ++i) h.Params[i].Type = byRef ? (atVAR | atVOID | t) : t;
    } while (tk.TestDelete(TT::ttSEMI));
    if (!tk.TestDelete(TT::ttBRIGHT)) Fail(tk, TMsg::cpeBrackRightExpected);
  }
  if (h.IsFunction) {
    if (!tk.TestDelete(TT::ttDPOINT)) Fail(tk, TMsg::cpeColonExpected);
    h.ResultType = ReadTypeWords(tk);
  }
  if (!tk.TestDelete(TT::ttSEMI)) Fail(tk, TMsg::cpeSemiExpected);
}

bool TCompiler::ReadExtension(TExpr*& stmt) {
  TTokenizer* tk = e_.Tokenizer;
  if (!tk->Test(TT::ttNAME)) return false;
  const std::string word = tk->GetToken()->FString;
  if (word == "PROCEDURE" || word == "FUNCTION") {
    if (!tk->NextTest(TT::ttNAME)) return false;
    ReadRoutine();
    stmt = nullptr;
    return true;
  }
  if (word != "CASE" && word != "TRY" && word != "RAISE") return false;
  if (e_.GetFunction(word)) return false;
  if (tk->NextTest(TT::ttASSIGN) || tk->NextTest(TT::ttALEFT) || tk->NextTest(TT::ttMEMBER)) return false;
  if (word == "CASE")
    stmt = ReadCase();
  else if (word == "TRY")
    stmt = ReadTry();
  else
    stmt = ReadRaise();
  return true;
}

bool TCompiler::AtWord(const char* word) {
  TTokenizer* tk = e_.Tokenizer;
  return tk->Test(TT::ttNAME) && tk->GetToken()->FString == word;
}

bool TCompiler::AtClause(const char* word) {
  TTokenizer* tk = e_.Tokenizer;
  return AtWord(word) && !tk->NextTest(TT::ttASSIGN) && !tk->NextTest(TT::ttALEFT) && !tk->NextTest(TT::ttMEMBER);
}

// Routine -> ( PROCEDURE | FUNCTION ) Header { VAR { name { ',' name } [ ':' Type ] ';' } } Block
void TCompiler::ReadRoutine() {
  TTokenizer* tk = e_.Tokenizer;
  TRoutineHeader h;
  h.IsFunction = tk->GetToken()->FString == "FUNCTION";
  tk->TestDelete(TT::ttNAME);
  tk->Test(TT::ttNAME);
  const TScriptPos namePos = tk->FTokenPos;
  ReadRoutineHeader(*tk, h);
  if (routine_) RaiseSyntax(TMsg::cpeRoutineNested, {h.Name}, namePos);
  TRoutineFunc* r;
  if (TFunction* fn = e_.GetFunction(h.Name)) {
    auto* known = dynamic_cast<TRoutineFunc*>(fn);
    if (!known || known->Defined || known->DeclSource != source_ || known->DeclPos != namePos.Pos)
      RaiseSyntax(TMsg::msgFunctionAlreadyExists, {h.Name}, namePos);
    r = known;
  } else {
    r = NewRoutine(h, namePos.Pos);
  }
  while (tk->TestDelete(TT::ttVAR)) {
    do {
      do {
        if (!tk->Test(TT::ttNAME)) Fail(*tk, TMsg::cpeNameExpected);
        const std::string& name = tk->GetToken()->FString;
        if (!r->AddLocal(name)) Fail(*tk, TMsg::cpeNameDeclaredTwice, {name});
        tk->TestDelete(TT::ttNAME);
      } while (tk->TestDelete(TT::ttCOMMA));
      if (tk->TestDelete(TT::ttDPOINT)) ReadTypeWords(*tk);
      if (!tk->TestDelete(TT::ttSEMI)) Fail(*tk, TMsg::cpeSemiExpected);
    } while (tk->Test(TT::ttNAME));
  }
  if (!tk->Test(TT::ttBEGIN)) Fail(*tk, TMsg::cpeBeginExpected);
  struct TScope {
    TCompiler& c;
    int except;
    ~TScope() {
      c.routine_ = nullptr;
      c.exceptDepth_ = except;
    }
  } scope{*this, exceptDepth_};
  routine_ = r;
  exceptDepth_ = 0;
  UExpr body(ReadBlock());
  CheckLoopSignals(body.get(), r->Name);
  r->Body = static_cast<TFuncExpr*>(body.release());
  r->Defined = true;
}

// break and continue end the innermost loop of their routine; outside one they would
// have to cross the routine's boundary, which they may not.
void TCompiler::CheckLoopSignals(TExpr* e, const std::string& routine) {
  if (!e || e->Kind != TExprKind::Func) return;
  auto* c = static_cast<TFuncExpr*>(e);
  const TFunction* f = c->Func;
  const bool isBreak = f == e_.GetFunction("BREAK");
  if (isBreak || f == e_.GetFunction("CONTINUE"))
    RaiseSyntax(TMsg::cpeSignalOutsideLoop, {isBreak ? "BREAK" : "CONTINUE", routine}, c->Pos);
  if (f == e_.GetFunction("FOR") || f == e_.GetFunction("WHILE") || f == e_.GetFunction("REPEAT")) return;
  for (TExpr* a : c->Args) CheckLoopSignals(a, routine);
}

// Statements up to END, which is consumed, as a BEGIN block at pos.
TFuncExpr* TCompiler::ReadStatementsUntilEnd(const TScriptPos& pos) {
  TTokenizer* tk = e_.Tokenizer;
  std::unique_ptr<TFuncExpr> node(NewCall("BEGIN", pos));
  while (!tk->TestDelete(TT::ttEND)) {
    if (!tk->HasTokens()) Fail(*tk, TMsg::cpeEndExpected);
    node->AddArg(ReadBlock());
    if (tk->Test(TT::ttHTML) || tk->TestDelete(TT::ttHTMLsemi) || tk->TestDelete(TT::ttSEMI) || tk->Test(TT::ttEND))
      continue;
    Fail(*tk, TMsg::cpeSemiExpected);
  }
  return node.release();
}

// Case -> CASE Expr OF { Label { ',' Label } ':' Block [ ';' ] } [ ELSE { Block ';' } ] END
// Label -> Const [ '..' Const ]   (a range of integers)
TExpr* TCompiler::ReadCase() {
  TTokenizer* tk = e_.Tokenizer;
  const TScriptPos pos = tk->FTokenPos;
  tk->TestDelete(TT::ttNAME);
  UExpr selector(ReadExpr());
  if (!AtWord("OF")) Fail(*tk, TMsg::cpeOfExpected);
  tk->TestDelete(TT::ttNAME);
  auto* fn = static_cast<TCaseFunc*>(Product().Own(new TCaseFunc()));
  fn->Script = &e_;
  std::unique_ptr<TFuncExpr> node(new TFuncExpr(&e_, fn, pos));
  node->AddArg(selector.release());
  int32_t kind = 0;
  for (;;) {
    if (tk->TestDelete(TT::ttEND)) break;
    // An empty statement between branches, as after an HTML passage ending one.
    if (tk->TestDelete(TT::ttSEMI)) continue;
    if (tk->Test(TT::ttELSE)) {
      const TScriptPos elsePos = tk->FTokenPos;
      tk->TestDelete(TT::ttELSE);
      node->AddArg(ReadStatementsUntilEnd(elsePos));
      fn->HasElse = true;
      break;
    }
    if (!tk->HasTokens()) Fail(*tk, TMsg::cpeEndExpected);
    do {
      ReadCaseLabel(*fn, kind, fn->Branches);
    } while (tk->TestDelete(TT::ttCOMMA));
    if (!tk->TestDelete(TT::ttDPOINT)) Fail(*tk, TMsg::cpeColonExpected);
    const TScriptPos stmtPos = tk->FTokenPos;
    TExpr* s = tk->Test(TT::ttEND) || tk->Test(TT::ttELSE) ? nullptr : ReadBlock();
    // An empty branch keeps its place among the arguments.
    node->AddArg(s ? s : NewCall("BEGIN", stmtPos));
    ++fn->Branches;
    if (tk->TestDelete(TT::ttSEMI) || tk->TestDelete(TT::ttHTMLsemi) || tk->Test(TT::ttEND) || tk->Test(TT::ttELSE))
      continue;
    Fail(*tk, TMsg::cpeSemiExpected);
  }
  fn->Seal(kind);
  return node.release();
}

void TCompiler::ReadCaseLabel(TCaseFunc& fn, int32_t& kind, int branch) {
  TTokenizer* tk = e_.Tokenizer;
  PeekType(tk);
  const TScriptPos pos = tk->FTokenPos;
  UExpr label(ReadExpr());
  int32_t k = 0;
  const Variant* v = nullptr;
  if (label->Kind == TExprKind::Const) {
    v = &static_cast<TConstExpr*>(label.get())->Value;
    k = v->IsInteger() ? atINTEGER : v->IsString() ? atSTRING : 0;
  }
  if (!k || (kind && k != kind)) RaiseSyntax(TMsg::cpeCaseLabelExpected, {}, pos);
  kind = k;
  if (k == atINTEGER && tk->TestDelete(TT::ttRange)) {
    PeekType(tk);
    const TScriptPos highPos = tk->FTokenPos;
    UExpr highLabel(ReadExpr());
    const Variant* h = highLabel->Kind == TExprKind::Const ? &static_cast<TConstExpr*>(highLabel.get())->Value : nullptr;
    // An empty range (20..10) selects nothing: a label that can never match is an error.
    if (!h || !h->IsInteger() || h->AsInteger() < v->AsInteger()) RaiseSyntax(TMsg::cpeCaseLabelExpected, {}, highPos);
    if (!fn.AddRange(v->AsInteger(), h->AsInteger(), branch))
      RaiseSyntax(TMsg::cpeCaseLabelDuplicate, {v->AsString() + ".." + h->AsString()}, pos);
    return;
  }
  const bool fresh = k == atINTEGER ? fn.AddLabel(v->AsInteger(), branch) : fn.AddLabel(v->AsString(), branch);
  if (!fresh) RaiseSyntax(TMsg::cpeCaseLabelDuplicate, {k == atSTRING ? "'" + v->AsString() + "'" : v->AsString()}, pos);
}

// Try -> TRY { Block ';' } ( EXCEPT | FINALLY ) { Block ';' } END
TExpr* TCompiler::ReadTry() {
  TTokenizer* tk = e_.Tokenizer;
  const TScriptPos pos = tk->FTokenPos;
  tk->TestDelete(TT::ttNAME);
  std::unique_ptr<TFuncExpr> body(NewCall("BEGIN", pos));
  for (;;) {
    if (AtClause("EXCEPT") || AtClause("FINALLY")) break;
    if (!tk->HasTokens() || tk->Test(TT::ttEND)) Fail(*tk, TMsg::cpeExceptExpected);
    body->AddArg(ReadBlock());
    if (tk->Test(TT::ttHTML) || tk->TestDelete(TT::ttHTMLsemi) || tk->TestDelete(TT::ttSEMI)) continue;
    if (AtClause("EXCEPT") || AtClause("FINALLY")) break;
    Fail(*tk, tk->Test(TT::ttEND) ? TMsg::cpeExceptExpected : TMsg::cpeSemiExpected);
  }
  const bool except = tk->GetToken()->FString == "EXCEPT";
  const TScriptPos clausePos = tk->FTokenPos;
  tk->TestDelete(TT::ttNAME);
  if (except) ++exceptDepth_;
  std::unique_ptr<TFuncExpr> handler;
  try {
    handler.reset(ReadStatementsUntilEnd(clausePos));
  } catch (...) {
    if (except) --exceptDepth_;
    throw;
  }
  if (except) --exceptDepth_;
  TFunction* fn = except ? TryExceptFunc(e_, Product()) : TryFinallyFunc(e_, Product());
  std::unique_ptr<TFuncExpr> node(new TFuncExpr(&e_, fn, pos));
  node->AddArg(body.release());
  node->AddArg(handler.release());
  return node.release();
}

// Raise -> RAISE [ Expr ]; without the expression only inside EXCEPT.
TExpr* TCompiler::ReadRaise() {
  TTokenizer* tk = e_.Tokenizer;
  const TScriptPos pos = tk->FTokenPos;
  tk->TestDelete(TT::ttNAME);
  bool expr;
  switch (PeekType(tk)) {
    case TT::ttPLUS:
    case TT::ttMINUS:
    case TT::ttNOT:
    case TT::ttBLEFT:
    case TT::ttTRUE:
    case TT::ttFALSE:
    case TT::ttSTRING:
    case TT::ttINTEGER:
    case TT::ttFLOAT:
    case TT::ttBOOLEAN:
    case TT::ttStr:
    case TT::ttInt:
    case TT::ttFloating: expr = true; break;
    case TT::ttNAME: expr = !AtClause("EXCEPT") && !AtClause("FINALLY"); break;
    default: expr = false; break;
  }
  if (expr) {
    std::unique_ptr<TFuncExpr> node(new TFuncExpr(&e_, RaiseFunc(e_, Product()), pos));
    node->AddArg(ReadExpr());
    return node.release();
  }
  if (exceptDepth_ == 0) RaiseSyntax(TMsg::cpeRaiseOutsideExcept, {}, pos);
  return new TFuncExpr(&e_, ReraiseFunc(e_, Product()), pos);
}

// ExceptionMessage and ExceptionLine inside an EXCEPT block; elsewhere they are names.
TExpr* TCompiler::ReadExceptionInfo() {
  TTokenizer* tk = e_.Tokenizer;
  const std::string& name = tk->GetToken()->FString;
  TFunction* fn = nullptr;
  if (name == "EXCEPTIONMESSAGE")
    fn = ExceptionMessageFunc(e_, Product());
  else if (name == "EXCEPTIONLINE")
    fn = ExceptionLineFunc(e_, Product());
  if (!fn) return nullptr;
  std::unique_ptr<TFuncExpr> node(new TFuncExpr(&e_, fn, tk->FTokenPos));
  tk->TestDelete(TT::ttNAME);
  ReadFuncArgs(node.get());
  return node.release();
}

}  // namespace tss::detail
