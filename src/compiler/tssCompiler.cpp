// tssCompiler.cpp - the recursive-descent compiler over the engine's tokenizer: scripts,
// blocks and statements, expressions with constant folding, and include files.
// Every construct becomes a call node of a built-in; there is no separate syntax tree.
#include "compiler/tssCompiler.h"

#include <filesystem>
#include <memory>

#include "platform/tssFiles.h"
#include "runtime/tssSteps.h"

namespace tss {

TFuncExpr* TTessera::ReadScript() {
  detail::TCompiler compiler(*this);
  return compiler.ReadScript();
}

namespace detail {
TFuncExpr* ReadScriptText(TTessera& engine, std::string_view text, TTokenizerMode mode) {
  TCompiler compiler(engine);
  return compiler.ReadScriptOf(text, mode);
}
}  // namespace detail

namespace detail {

TCompiler::TCompiler(TTessera& engine) : e_(engine), state_(*engine.state_) {}

using TT = TTokenType;

// Bounds the recursion of nested expressions, blocks and include files, so that hostile
// input ends in a syntax error instead of a stack overflow.
class TNestingGuard {
 public:
  explicit TNestingGuard(TCompiler* c) : e_(c) { e_->EnterNesting(); }
  ~TNestingGuard() { --e_->nesting_; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  TCompiler* e_;
};

void TCompiler::EnterNesting() {
  if (++nesting_ > e_.Limits.MaxNesting) {
    --nesting_;
    TTokenizer* tk = e_.Tokenizer;
    if (tk->FTokenPos.Pos < 0) tk->Test(TTokenType::ttNone);
    tk->ScanError(FormatMsg(TMsg::cpeNestingTooDeep, {e_.Limits.MaxNesting}));
  }
}

namespace {

using UExpr = std::unique_ptr<TExpr>;

// Evaluates a call whose operands are all constants and replaces it by its value.
TExpr* Fold(TFuncExpr* call, const TScriptPos& pos) {
  std::unique_ptr<TFuncExpr> owned(call);
  return new TConstExpr(owned->Eval(), pos);
}

// A CONST expression gives the same value at every compile when it calls only functions
// the host vouches for and reads no variable.
bool ReproducibleConstExpr(const TTessera& engine, const TExpr* e) {
  if (e->Kind == TExprKind::Const) return true;
  if (e->Kind != TExprKind::Func) return false;
  const auto* call = static_cast<const TFuncExpr*>(e);
  if (!call->Func || !engine.PureFunction || !engine.PureFunction(*call->Func)) return false;
  for (const TExpr* a : call->Args)
    if (!ReproducibleConstExpr(engine, a)) return false;
  return true;
}

bool AllConst(const TFuncExpr* call) {
  for (TExpr* a : call->Args)
    if (a->Kind != TExprKind::Const) return false;
  return true;
}

// The name a call of an operator is made with, upper-cased as the function table keeps
// it: one array per operator, since NewCall knows a name by its address.
template <size_t N>
struct TCallName {
  char text[N] = {};
  constexpr explicit TCallName(const char (&name)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = name[i] >= 'a' && name[i] <= 'z' ? char(name[i] - 'a' + 'A') : name[i];
  }
};
#define TSS_CALL_NAME(id, name, token, level, kind, kernel) constexpr TCallName kCallName##id{name};
TSS_OPERATORS(TSS_CALL_NAME)
#undef TSS_CALL_NAME

// The operators by token type: the binary ones with their level, and those before a term.
// A row out of place stops the compile (a throw is no constant expression): two of one
// token at one place, or a level that does not fit the kind.
struct TOperatorTokens {
  struct TBinary {
    const char* name = nullptr;
    TOpLevel level = TOpLevel::None;
  };
  TBinary binary[kTokenTypeCount] = {};
  const char* prefix[kTokenTypeCount] = {};
};

constexpr TOperatorTokens MakeOperatorTokens() {
  TOperatorTokens t;
  auto add = [&](TT token, TOpLevel level, TOpKind kind, const char* name) {
    if ((level == TOpLevel::Term) != (kind == TOpKind::Unary)) throw "a unary operator is read before a term, only it";
    if (level == TOpLevel::Term) {
      if (t.prefix[int(token)]) throw "two prefix operators of one token";
      t.prefix[int(token)] = name;
    } else {
      if (t.binary[int(token)].name) throw "two binary operators of one token";
      t.binary[int(token)] = {name, level};
    }
  };
#define TSS_OPERATOR_TOKEN(id, name, token, level, kind, kernel) add(TT::token, TOpLevel::level, TOpKind::kind, kCallName##id.text);
  TSS_OPERATORS(TSS_OPERATOR_TOKEN)
#undef TSS_OPERATOR_TOKEN
  return t;
}

constexpr TOperatorTokens kOperatorTokens = MakeOperatorTokens();

const char* BinaryName(TT t) { return kOperatorTokens.binary[int(t)].name; }
const char* PrefixName(TT t) { return kOperatorTokens.prefix[int(t)]; }

bool IsRelational(TT t) { return kOperatorTokens.binary[int(t)].level == TOpLevel::Relational; }
bool IsAdditive(TT t) { return kOperatorTokens.binary[int(t)].level == TOpLevel::Additive; }
bool IsMultiplicative(TT t) { return kOperatorTokens.binary[int(t)].level == TOpLevel::Multiplicative; }

// The type of the current token (reading one if needed), or ttNone at the end; like
// Test, it moves the error position to that token.
TT Peek(TTokenizer* tk) {
  tk->Test(TT::ttNone);
  TToken* t = tk->GetToken();
  return t ? t->FTyp : TT::ttNone;
}

}  // namespace

// ---- scripts, blocks, statements --------------------------------------------------------

// Script -> { Block Separator }
TFuncExpr* TCompiler::ReadScript() {
  TTokenizer* tk = e_.Tokenizer;
  std::unique_ptr<TFuncExpr> node(NewCall("SCRIPT", ZeroPos()));
  while (tk->HasTokens()) {
    node->AddArg(ReadBlock());
    if (tk->Test(TT::ttHTML) || tk->TestDelete(TT::ttHTMLsemi) || tk->TestDelete(TT::ttSEMI) || !tk->HasTokens())
      continue;
    tk->ScanError(std::string(MsgText(TMsg::cpeSemiExpected)));
  }
  return node.release();
}

// Block -> BEGIN { Block BlockSeparator } END | ';' | Statement | nothing
TExpr* TCompiler::ReadBlock() {
  TNestingGuard guard(this);
  TTokenizer* tk = e_.Tokenizer;
  if (tk->TestDelete(TT::ttBEGIN)) {
    std::unique_ptr<TFuncExpr> node(NewCall("BEGIN", tk->FTokenPos));
    while (!tk->TestDelete(TT::ttEND)) {
      node->AddArg(ReadBlock());
      if (tk->Test(TT::ttHTML) || tk->TestDelete(TT::ttHTMLsemi) || tk->TestDelete(TT::ttSEMI) ||
          tk->Test(TT::ttEND))
        continue;
      tk->ScanError(std::string(MsgText(TMsg::cpeSemiExpected)));
    }
    return node.release();
  }
  if (tk->Test(TT::ttSEMI)) return nullptr;
  if (tk->HasTokens()) return ReadStmnt();
  return nullptr;
}

TExpr* TCompiler::ReadStmnt() {
  TTokenizer* tk = e_.Tokenizer;
  if (tk->TestDelete(TT::ttSWITCH)) return ReadSwitch();
  if (tk->TestDelete(TT::ttIF)) return ReadIf();
  if (tk->TestDelete(TT::ttWHILE)) return ReadWhile();
  if (tk->TestDelete(TT::ttREPEAT)) return ReadRepeat();
  if (tk->TestDelete(TT::ttFOR)) return ReadFor();
  if (tk->Test(TT::ttHTML)) return ReadHTML();
  if (tk->TestDelete(TT::ttSend)) return ReadSend();
  if (tk->TestDelete(TT::ttCONST)) {
    ReadConstDef();
    return nullptr;
  }
  if (TExpr* ext = nullptr; ReadExtension(ext)) return ext;
  if (tk->NextTest(TT::ttASSIGN)) {
    // A constant may not be the target: its name would be inlined as a value.
    if (tk->Test(TT::ttNAME)) {
      TDataItem* d = FindVariable(tk->GetToken()->FString);
      if (d && !d->PlainVariable && dynamic_cast<TConstant*>(d)) {
        std::string name = d->Name;
        tk->TestDelete(TT::ttNAME);
        tk->Test(TT::ttASSIGN);
        tk->ScanError(FormatMsg(TMsg::msgConstantReadonly, {name}));
      }
    }
    return ReadAssign(ReadItem());
  }
  TToken* t = tk->GetToken();
  if (t && t->FTyp == TT::ttNAME && e_.GetFunction(t->FString)) return ReadFunc();
  std::string name = t ? t->FString : std::string();
  UExpr item(ReadItem());
  if (tk->Test(TT::ttMEMBER)) return ReadMember(item.release());
  if (tk->Test(TT::ttBLEFT)) tk->ScanError(FormatMsg(TMsg::cpeFunctionNotFound, {name}));
  if (tk->Test(TT::ttASSIGN)) return ReadAssign(item.release());
  tk->ScanError(std::string(MsgText(TMsg::cpeInvalidInstruction)));
}

namespace {

bool IsPageExtension(const TTessera& e, const std::string& x) {
  for (const std::string& p : e.PageExtensions())
    if (p == x) return true;
  return false;
}

}  // namespace

// Switch -> '{$' ( I | INCLUDE ) string '}'
TExpr* TCompiler::ReadSwitch() {
  TTokenizer* tk = e_.Tokenizer;
  if (!tk->Test(TT::ttNAME)) tk->ScanError(std::string(MsgText(TMsg::cpeNameExpected)));
  std::string name = tk->GetToken()->FString;
  tk->TestDelete(TT::ttNAME);
  if (name != "I" && name != "INCLUDE") tk->ScanError(FormatMsg(TMsg::cpeUnknownCompilerSwitch, {name}));
  if (!tk->Test(TT::ttStr)) tk->ScanError(std::string(MsgText(TMsg::cpeStringExpected)));
  std::string f = tk->GetToken()->FString;
  tk->TestDelete(TT::ttStr);

  const std::string ext = "." + std::string(MsgText(TMsg::msgIncludeFileExt));
  size_t slash = f.find_last_of("/\\");
  size_t dot = f.rfind('.');
  std::string x = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? f.substr(dot) : "";
  std::string path = e_.IncludePath + f;
  // A page may include a layout or a piece of one: named with a page extension, the file
  // keeps its name and reads as a page, HTML passages and all.
  const bool page = e_.Mode != TTokenizerMode::tmNormal && !x.empty() && IsPageExtension(e_, x);
  if (!page && (x.empty() || x != ext)) path += ext;

  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec))
    tk->ScanError(FormatMsg(TMsg::cpeIncludeFileNotFound, {path}));
  if (!tk->Test(TT::ttCRIGHT)) tk->ScanError(std::string(MsgText(TMsg::cpeCRightExpected)));
  tk->GetToken()->FTyp = TT::ttHTMLsemi;

  std::string text;
  // Noted before it is read: a change after the note shows as a changed file.
  e_.NoteIncludedFile(path);
  // A page include is read as the page itself is, byte for byte, so its HTML reaches the
  // output as written.
  const bool read = page ? ReadFileBytes(path, text) : ReadTextLines(path, text);
  if (!read) tk->ScanError(FormatMsg(TMsg::cpeIncludeFileNotFound, {path}));
  TNestingGuard guard(this);
  TTokenizer include(text, path, page ? e_.Mode : TTokenizerMode::tmNormal);
  e_.Tokenizer = &include;
  const int outerSource = source_;
  try {
    TFuncExpr* node = ReadScriptOf(text, TTokenizerMode::tmNormal);
    e_.Tokenizer = tk;
    source_ = outerSource;
    return node;
  } catch (...) {
    e_.Tokenizer = tk;
    source_ = outerSource;
    throw;
  }
}

TExpr* TCompiler::ReadHTML() {
  TTokenizer* tk = e_.Tokenizer;
  TToken* t = tk->GetToken();
  std::unique_ptr<TFuncExpr> node(NewCall("SEND", tk->FTokenPos));
  node->AddArg(new TConstExpr(Variant(std::string_view(t->FString)), tk->FTokenPos));
  t->FTyp = TT::ttHTMLsemi;
  return node.release();
}

TExpr* TCompiler::ReadSend() {
  std::unique_ptr<TFuncExpr> node(NewCall("SEND", e_.Tokenizer->FTokenPos));
  node->AddArg(ReadExpr());
  return node.release();
}

// If -> IF Expr THEN Block [ ELSE Block ]
TExpr* TCompiler::ReadIf() {
  TTokenizer* tk = e_.Tokenizer;
  const TScriptPos pos = tk->FTokenPos;
  UExpr cond(ReadExpr());
  if (!tk->TestDelete(TT::ttTHEN)) tk->ScanError(std::string(MsgText(TMsg::cpeThenExpected)));
  UExpr thenPart(ReadBlock());
  if (tk->NextTest(TT::ttELSE)) tk->TestDelete(TT::ttHTMLsemi);
  if (tk->TestDelete(TT::ttELSE)) {
    std::unique_ptr<TFuncExpr> node(NewCall("ELSE", pos));
    node->AddArg(cond.release());
    node->AddArg(thenPart.release());
    node->AddArg(ReadBlock());
    return node.release();
  }
  std::unique_ptr<TFuncExpr> node(NewCall("IF", pos));
  node->AddArg(cond.release());
  node->AddArg(thenPart.release());
  return node.release();
}

// For -> FOR Item ':=' Expr ( TO | DOWNTO ) Expr DO Block
TExpr* TCompiler::ReadFor() {
  TTokenizer* tk = e_.Tokenizer;
  std::unique_ptr<TFuncExpr> node(NewCall("FOR", tk->FTokenPos));
  node->AddArg(ReadItem());
  if (!tk->TestDelete(TT::ttASSIGN)) tk->ScanError(std::string(MsgText(TMsg::cpeAssignExpected)));
  node->AddArg(ReadExpr());
  int32_t step;
  if (tk->TestDelete(TT::ttTO)) {
    step = 1;
  } else if (tk->TestDelete(TT::ttDOWNTO)) {
    step = -1;
  } else {
    tk->ScanError(std::string(MsgText(TMsg::cpeToExpected)));
  }
  node->AddArg(ReadExpr());
  node->AddArg(new TConstExpr(Variant(step), ZeroPos()));
  if (!tk->TestDelete(TT::ttDO)) tk->ScanError(std::string(MsgText(TMsg::cpeDoExpected)));
  node->AddArg(ReadBlock());
  return node.release();
}

// While -> WHILE Expr DO Block
TExpr* TCompiler::ReadWhile() {
  TTokenizer* tk = e_.Tokenizer;
  std::unique_ptr<TFuncExpr> node(NewCall("WHILE", tk->FTokenPos));
  node->AddArg(ReadExpr());
  if (!tk->TestDelete(TT::ttDO)) tk->ScanError(std::string(MsgText(TMsg::cpeDoExpected)));
  node->AddArg(ReadBlock());
  return node.release();
}

// Repeat -> REPEAT { Block ( ';' | before UNTIL ) } UNTIL Expr; the condition goes first.
TExpr* TCompiler::ReadRepeat() {
  TTokenizer* tk = e_.Tokenizer;
  std::unique_ptr<TFuncExpr> node(NewCall("REPEAT", tk->FTokenPos));
  std::vector<UExpr> body;
  while (!tk->TestDelete(TT::ttUNTIL)) {
    body.emplace_back(ReadBlock());
    if (tk->TestDelete(TT::ttSEMI) || tk->Test(TT::ttUNTIL)) continue;
    tk->ScanError(std::string(MsgText(TMsg::cpeSemiExpected)));
  }
  node->AddArg(ReadExpr());
  for (UExpr& s : body) node->AddArg(s.release());
  return node.release();
}

TExpr* TCompiler::ReadAssign(TExpr* target) {
  UExpr owned(target);
  TTokenizer* tk = e_.Tokenizer;
  tk->Test(TT::ttASSIGN);
  std::unique_ptr<TFuncExpr> node(NewCall("SET", tk->FTokenPos));
  node->AddArg(owned.release());
  if (tk->TestDelete(TT::ttASSIGN)) node->AddArg(ReadExpr());
  return node.release();
}

bool TCompiler::ReproducibleConst(const TExpr* e) const { return ReproducibleConstExpr(e_, e); }

// ConstDef -> CONST name '=' Expr, evaluated once while compiling.
void TCompiler::ReadConstDef() {
  TTokenizer* tk = e_.Tokenizer;
  if (!tk->Test(TT::ttNAME)) return;
  std::string name = tk->GetToken()->FString;
  tk->TestDelete(TT::ttNAME);
  if (!tk->TestDelete(TT::ttEQ)) tk->ScanError(std::string(MsgText(TMsg::cpeEqualityExpected)));
  if (!tk->HasTokens()) tk->ScanError(std::string(MsgText(TMsg::cpeNameExpected)));
  Variant value;
  {
    UExpr e(ReadExpr());
    if (e_.reusable_ && !ReproducibleConst(e.get())) e_.reusable_ = false;
    value = e->Eval();
  }
  e_.AddDataItem(new TConstant(name, value));
}

// ---- expressions ------------------------------------------------------------------------

// A call of one of the compiler's own functions (statements and operators), name an
// upper-case literal: found in the table once, then by the literal's address.
TFuncExpr* TCompiler::NewCall(const char* name, const TScriptPos& pos) {
  TCallCacheEntry& e = state_.callCache[(reinterpret_cast<uintptr_t>(name) >> 3) % state_.callCache.size()];
  if (e.name != name) {
    TFunction* fn = e_.GetFunction(name);
    if (fn == nullptr) return new TFuncExpr(&e_, std::string_view(name), pos);  // raises the error
    e = {name, fn};
  }
  return new TFuncExpr(&e_, e.fn, pos);
}

// One left-associative binary level: operand { operator operand }, folding every call
// whose operands are both constants.
// The level's operand and operator test are template arguments, so that the three levels
// call each other directly.
template <TExpr* (TCompiler::*Operand)(), bool (*IsOperator)(TTokenType)>
TExpr* TCompiler::ReadBinaryLevel() {
  TTokenizer* tk = e_.Tokenizer;
  UExpr left((this->*Operand)());
  for (TT t = Peek(tk); IsOperator(t); t = Peek(tk)) {
    tk->TestDelete(t);
    const TScriptPos pos = tk->FTokenPos;
    UExpr right((this->*Operand)());
    if (t == TT::ttPLUS && left->Kind == TExprKind::Const && right->Kind == TExprKind::Const &&
        JoinConstants(left.get(), right.get(), pos))
      continue;
    std::unique_ptr<TFuncExpr> call(NewCall(BinaryName(t), pos));
    call->AddArg(left.release());
    call->AddArg(right.release());
    // A chain builds its tree in a loop, not by nesting calls of the parser: its depth
    // counts here, against the levels the parser has entered to reach it.
    if (nesting_ + int(call->Depth) > e_.Limits.MaxNesting)
      throw ESyntaxError(FormatMsg(TMsg::cpeNestingTooDeep, {e_.Limits.MaxNesting}), pos);
    left.reset(AllConst(call.get()) ? Fold(call.release(), pos) : call.release());
  }
  return left.release();
}

// "+" of two string constants (the caller has seen two constants), folded by appending to the left one where it has room:
// folding 'a' + 'b' + ... a call at a time would copy the growing string at every step.
// The result is what the operator gives two strings, its limit left to the operator
// (the fold by call then raises its error), and a traced compile folds by call as ever.
bool TCompiler::JoinConstants(TExpr* left, const TExpr* right, const TScriptPos& pos) {
  if (e_.OnDebug) return false;
  Variant& a = static_cast<TConstExpr*>(left)->Value;
  const Variant& b = static_cast<const TConstExpr*>(right)->Value;
  if (a.VType() != varString || !b.IsString()) return false;
  const TFunction* plus = e_.GetFunction("+");
  if (!plus || plus->BuiltinOp != TBuiltinOp::Add || plus->Withdrawn) return false;
  const size_t n = a.RawStr().size() + b.RawStr().size();
  if (n > e_.Limits.MaxStringLength) return false;
  if (!a.AppendInPlace(b.RawStr())) a = Variant::Concat(a.RawStr(), b.RawStr(), varString, 2 * n);
  left->Pos = pos;
  return true;
}

// Expr -> ExprAdd { ( '=' | '<>' | '<' | '<=' | '>' | '>=' ) ExprAdd }
TExpr* TCompiler::ReadExpr() {
  TNestingGuard guard(this);
  return ReadBinaryLevel<&TCompiler::ReadExprAdd, IsRelational>();
}

// ExprAdd -> ExprMult { ( '+' | '-' | OR | XOR ) ExprMult }
TExpr* TCompiler::ReadExprAdd() { return ReadBinaryLevel<&TCompiler::ReadExprMult, IsAdditive>(); }

// ExprMult -> Term { ( '*' | '/' | DIV | MOD | AND ) Term }
TExpr* TCompiler::ReadExprMult() { return ReadBinaryLevel<&TCompiler::ReadTerm, IsMultiplicative>(); }

// Term -> '+' Term | '-' Term | NOT Term | '(' Expr ')' | name ... | literal
TExpr* TCompiler::ReadTerm() {
  TNestingGuard guard(this);
  TTokenizer* tk = e_.Tokenizer;
  // One look at the token's type instead of a test per alternative; each alternative
  // then takes the token as its own test would.
  const TT t = Peek(tk);
  if (const char* prefix = PrefixName(t)) {
    tk->TestDelete(t);
    UExpr operand(ReadTerm());
    const TScriptPos pos = tk->FTokenPos;
    std::unique_ptr<TFuncExpr> call(NewCall(prefix, pos));
    call->AddArg(operand.release());
    return AllConst(call.get()) ? Fold(call.release(), pos) : call.release();
  }
  switch (t) {
    case TT::ttPLUS:
      tk->TestDelete(t);
      return ReadTerm();
    case TT::ttBLEFT: {
      tk->TestDelete(t);
      UExpr e(ReadExpr());
      if (!tk->TestDelete(TT::ttBRIGHT)) tk->ScanError(std::string(MsgText(TMsg::cpeBrackRightExpected)));
      return e.release();
    }
    case TT::ttNAME: {
      std::string name = tk->GetToken()->FString;
      if (e_.GetFunction(name)) return ReadFunc();
      UExpr item(ReadItem());
      if (tk->Test(TT::ttMEMBER)) return ReadMember(item.release());
      if (tk->Test(TT::ttBLEFT)) tk->ScanError(FormatMsg(TMsg::cpeFunctionNotFound, {name}));
      return item.release();
    }
    case TT::ttTRUE:
    case TT::ttFALSE:
    case TT::ttSTRING:
    case TT::ttINTEGER:
    case TT::ttFLOAT:
    case TT::ttBOOLEAN: {
      tk->TestDelete(t);
      const TScriptPos& pos = tk->FTokenPos;
      switch (t) {
        case TT::ttTRUE: return new TConstExpr(Variant(true), pos);
        case TT::ttFALSE: return new TConstExpr(Variant(false), pos);
        case TT::ttSTRING: return new TConstExpr(Variant(int32_t(atSTRING)), pos);
        case TT::ttINTEGER: return new TConstExpr(Variant(int32_t(atINTEGER)), pos);
        case TT::ttFLOAT: return new TConstExpr(Variant(int32_t(atFLOAT)), pos);
        default: return new TConstExpr(Variant(int32_t(atBOOLEAN)), pos);
      }
    }
    default:
      break;
  }
  if (TExpr* c = ReadConstFValue()) return c;
  tk->ScanError(std::string(MsgText(TMsg::cpeExpressionExpected)));
}

TExpr* TCompiler::ReadConstFValue() {
  TTokenizer* tk = e_.Tokenizer;
  TT t = Peek(tk);
  TToken* tok = tk->GetToken();
  if (t == TT::ttStr) {
    auto* c = new TConstExpr(Variant(std::string_view(tok->FString)), tk->FTokenPos);
    tk->TestDelete(t);
    return c;
  }
  if (t == TT::ttInt) {
    auto* c = new TConstExpr(Variant(tok->FInteger), tk->FTokenPos);
    tk->TestDelete(t);
    return c;
  }
  if (t == TT::ttFloating) {
    auto* c = new TConstExpr(Variant(tok->FFloat), tk->FTokenPos);
    tk->TestDelete(t);
    return c;
  }
  return nullptr;
}

// Item -> name [ '[' Expr { ',' Expr } ']' ]; unknown names become variables here.
TExpr* TCompiler::ReadItem() {
  TTokenizer* tk = e_.Tokenizer;
  if (!tk->Test(TT::ttNAME)) tk->ScanError(std::string(MsgText(TMsg::cpeNameExpected)));
  const TScriptPos pos = tk->FTokenPos;
  // The name is looked up while its token is still current, which saves a copy.
  if (exceptDepth_ > 0)
    if (TExpr* info = ReadExceptionInfo()) return info;
  const std::string& name = tk->GetToken()->FString;
  TDataItem* item = FindVariable(name);
  if (!item) item = NewVariable(name);
  tk->TestDelete(TT::ttNAME);
  // A plain variable is a TVariable, so it needs no run-time type check.
  if (!item->PlainVariable && dynamic_cast<TConstant*>(item)) return new TConstExpr(item->Value, pos);
  if (tk->TestDelete(TT::ttALEFT)) {
    std::unique_ptr<TArrayExpr> node(new TArrayExpr(&e_, item, pos));
    do {
      node->AddIndex(ReadExpr());
    } while (tk->TestDelete(TT::ttCOMMA));
    if (!tk->TestDelete(TT::ttARIGHT)) tk->ScanError(std::string(MsgText(TMsg::cpeArrayBracketExpected)));
    return node.release();
  }
  return new TVarExpr(&e_, item, pos);
}

// Func -> name [ member ] ( ':=' Expr | [ Args ] )
TExpr* TCompiler::ReadFunc() {
  TTokenizer* tk = e_.Tokenizer;
  if (!tk->Test(TT::ttNAME)) tk->ScanError(std::string(MsgText(TMsg::cpeNameExpected)));
  std::unique_ptr<TFuncExpr> node(new TFuncExpr(&e_, tk->GetToken()->FString, tk->FTokenPos));
  tk->TestDelete(TT::ttNAME);
  if (tk->Test(TT::ttMEMBER)) {
    node->AddArg(new TConstExpr(Variant(std::string_view(tk->GetToken()->FString)), tk->FTokenPos));
    tk->TestDelete(TT::ttMEMBER);
  }
  if (tk->NextTest(TT::ttASSIGN)) {
    tk->TestDelete(TT::ttASSIGN);
    node->AddArg(ReadExpr());
  } else {
    ReadFuncArgs(node.get());
  }
  return node.release();
}

// Args -> '(' [ Expr { ',' Expr } ] ')'
void TCompiler::ReadFuncArgs(TFuncExpr* call) {
  TTokenizer* tk = e_.Tokenizer;
  if (!tk->TestDelete(TT::ttBLEFT)) return;
  if (tk->TestDelete(TT::ttBRIGHT)) return;
  do {
    call->AddArg(ReadExpr());
  } while (tk->TestDelete(TT::ttCOMMA));
  if (!tk->TestDelete(TT::ttBRIGHT)) tk->ScanError(std::string(MsgText(TMsg::cpeBrackRightExpected)));
}

// Member -> member ( ':=' Expr | [ Args ] ), the object being the first argument.
TExpr* TCompiler::ReadMember(TExpr* object) {
  UExpr obj(object);
  TTokenizer* tk = e_.Tokenizer;
  if (!tk->Test(TT::ttMEMBER)) return nullptr;
  std::unique_ptr<TFuncExpr> node(new TFuncExpr(&e_, tk->GetToken()->FString, tk->FTokenPos));
  tk->TestDelete(TT::ttMEMBER);
  node->AddArg(obj.release());
  if (tk->TestDelete(TT::ttASSIGN))
    node->AddArg(ReadExpr());
  else
    ReadFuncArgs(node.get());
  return node.release();
}

TDataItem* TCompiler::FindVariable(const std::string& upperName) {
  if (routine_)
    if (TVariable* local = routine_->Local(upperName)) return local;
  return state_.variables.Find(e_.DataItems, upperName);
}

TDataItem* TCompiler::NewVariable(const std::string& upperName) {
  auto* item = new TVariable(upperName);
  state_.variables.Add(NameHash(upperName), size_t(e_.AddDataItem(item)));
  return item;
}

}  // namespace detail
}  // namespace tss
