// tssFunctions.cpp - the statement functions and the registration of all built-ins.
// Loops consume break and continue from the engine's pending signal where the thrown
// signal would have been caught; everything else leaves the signal pending for the
// enclosing call.
#include "builtins/tssFunctions.h"

#include <cstdio>
#include <vector>

#include "builtins/tssFunctionsInternal.h"
#include "platform/tssApplication.h"

namespace tss {
namespace {

using detail::TBuiltinFunc;
using detail::VarNode;
using detail::Exec;

class TBeginFunc final : public TBuiltinFunc {
 public:
  TBeginFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = TBuiltinOp::Block;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant&) override {
    detail::RunBlock(Script, args);
  }
};

class TSetFunc final : public TBuiltinFunc {
 public:
  TSetFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = TBuiltinOp::Set;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant&) override { VarNode(args, 0)->SetValue((*v[1])); }
};

// Bytes one element of an array kind takes.
inline size_t ElementBytes(uint16_t kind) {
  switch (kind) {
    case varBoolean: return 1;
    case varInteger: return 4;
    case varDouble: return 8;
    // Strings land here and count as one Variant each; the text they will hold is not part of the
    // figure.
    default: return sizeof(Variant);
  }
}

// Pattern 0 builds a new array from a type code and a list of dimensions; pattern 1, added in
// AddFunctions, resizes the array a variable already holds. Both check the size first.
class TSetArrayFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  void EvaluateFast(int pat, TArgs args, const Variant* const* v, Variant&) override {
    TVarExpr* var = VarNode(args, 0);
    if (pat == 1) {
      int32_t high;
      // Scripts give element counts while arrays are described by their highest index, so 5
      // becomes 4. Only the lowest int32_t can overflow here, and it raises an error instead of
      // wrapping round to a huge bound.
      if (__builtin_sub_overflow(v[1]->AsInteger(), 1, &high)) RaiseIntOverflow();
      // A count of 0 gives -1, which is accepted as an empty dimension; a count of -1 gives -2 and
      // is refused.
      if (high < -1) RaiseRTE(TMsg::rteBadIndex, {high + 1, 1, high});
      const Variant& a = var->DataItem->Value;
      // A variable that holds no array has no bounds to multiply, so it goes to Redim without a
      // size check.
      if (a.IsArray()) {
        long double count = (long double)high + 1;
        // Multiplies the new count by the bounds 1 to DimCount() - 1. With two dimensions and
        // HighBound(1) equal to 3, asking for 10 gives 10 * 4 = 40 elements; with one dimension
        // the loop does not run.
        for (int d = 1; d < a.DimCount(); ++d) count *= (long double)a.HighBound(d) + 1;
        CheckSize(count, a.ElementKind());
      }
      var->Redim(high);
      return;
    }
    const int32_t code = v[1]->AsInteger();
    uint16_t kind;
    switch (code) {
      case atBOOLEAN: kind = varBoolean; break;
      case atINTEGER: kind = varInteger; break;
      case atFLOAT: kind = varDouble; break;
      case atSTRING: kind = varOleStr; break;
      // kind has no value on this path, so the code relies on RaiseRTE not returning.
      default: RaiseRTE(TMsg::rteBadArraytype, {AT2STR(code)});
    }
    std::vector<int32_t> highs;
    highs.reserve(args.size() - 2);
    // Kept as a floating-point number because the product of several 32-bit counts can pass the
    // range of a 64-bit integer, which would hide an oversized request from CheckSize.
    long double count = 1;
    for (size_t k = 2; k < args.size(); ++k) {
      int32_t high;
      if (__builtin_sub_overflow(v[k]->AsInteger(), 1, &high)) RaiseIntOverflow();
      // Dimensions are numbered from 1 in the message, and the first one sits at args[2], hence k
      // - 1.
      if (high < -1) RaiseRTE(TMsg::rteBadIndex, {high + 1, int(k - 1), high});
      highs.push_back(high);
      count *= (long double)high + 1;
    }
    // Must come before CreateArray, so that an oversized request fails before its memory is asked
    // for.
    CheckSize(count, kind);
    var->SetValue(Variant::CreateArray(highs, kind));
  }

 private:
  // Absurd dimensions end the run with a clear error before anything is allocated.
  void CheckSize(long double count, uint16_t kind) {
    const TEngineLimits& lim = Script->Limits;
    // Either limit is enough to refuse, and a size exactly at a limit passes. 1000 doubles, for
    // instance, are tested as 1000 elements and as 8000 bytes.
    if (count > (long double)lim.MaxArrayElements || count * ElementBytes(kind) > (long double)lim.MaxArrayBytes) {
      // The count may be far beyond any integer type: print it from the float.
      char text[64];
      // A count of more than 63 digits is cut to fit the buffer.
      std::snprintf(text, sizeof text, "%.0Lf", count);
      RaiseRTE(TMsg::rteArrayTooLarge, {std::string_view(text)});
    }
  }
};

class TTypeFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  // The answer comes from the argument's node, not from the value in v[0].
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override { Result = Variant(args[0]->GetResType()); }
};

class TSendFunc final : public TBuiltinFunc {
 public:
  TSendFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> t, bool ln)
      : TBuiltinFunc(name, rt, t), ln_(ln) {
    BuiltinOp = TBuiltinOp::Statement;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant&) override {
    // The texts go straight into Output; a conversion that fails, or a limit passed,
    // takes back what this call appended, so nothing of it is sent.
    std::string& out = Script->Output;
    const size_t before = out.size();
    try {
      for (size_t i = 0; i < args.size(); ++i) v[i]->AppendTo(out);
    } catch (...) {
      out.resize(before);
      throw;
    }
    if (ln_) out += "\r\n";
    Script->CheckOutput(before);
  }

 private:
  bool ln_;
};

// One class for exit, break and continue. It throws nothing: the call returns normally with the
// signal set, so code that evaluates a node has to look at PendingSignal before it goes on, as
// Condition does.
class TSignalFunc final : public TBuiltinFunc {
 public:
  TSignalFunc(std::string_view name, TSignal s) : TBuiltinFunc(name, atVOID, {}), signal_(s) {}
  void EvaluateFast(int, TArgs, [[maybe_unused]] const Variant* const* v, Variant&) override { Script->PendingSignal = signal_; }

 private:
  TSignal signal_;
};

// Unlike the signal functions, this one leaves by a C++ exception that carries the argument's
// text.
class TCallFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant&) override { throw ECallException((*v[0]).AsString()); }
};

class TIfFunc final : public TBuiltinFunc {
 public:
  TIfFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = TBuiltinOp::If;
  }
  void EvaluateFast(int pat, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant&) override {
    detail::RunBranch((*v[0]).AsBoolean(), pat == 0 ? args[1] : nullptr, nullptr);
  }
};

class TIfElseFunc final : public TBuiltinFunc {
 public:
  TIfElseFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = TBuiltinOp::IfElse;
  }
  void EvaluateFast(int pat, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant&) override {
    detail::RunBranch((*v[0]).AsBoolean(), args[1], pat == 0 ? args[2] : nullptr);
  }
};

// A loop condition: re-evaluated when it is a call (pattern 0), else the value the
// call received. False when a signal raised while evaluating it is pending.
inline bool Condition(TTessera* scr, int pat, TArgs args, const Variant* const* v, bool& c) {
  // The value was computed once, before the loop began, so it is the same in each round; a loop on
  // a constant true has to end some other way, such as by break.
  if (pat != 0) {
    c = v[0]->AsBoolean();
    return true;
  }
  Variant cond = args[0]->EvalInner();
  // The return value tells whether c was set, not whether the condition holds. With a signal
  // pending, the result is not converted and c stays as it was.
  if (scr->PendingSignal != TSignal::None) [[unlikely]]
    return false;
  c = cond.AsBoolean();
  return true;
}


class TWhileFunc final : public TBuiltinFunc {
 public:
  TWhileFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = TBuiltinOp::While;
  }
  void EvaluateFast(int pat, TArgs args, const Variant* const* v, Variant&) override {
    detail::RunWhile(Script, args, pat == 1 && args.size() == 1,
                     [&](bool& c) { return Condition(Script, pat, args, v, c); });
  }
};

class TRepeatFunc final : public TBuiltinFunc {
 public:
  TRepeatFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = TBuiltinOp::Repeat;
  }
  void EvaluateFast(int pat, TArgs args, const Variant* const* v, Variant&) override {
    const bool silent = pat == 1 && args.size() == 1;
    detail::RepeatSteps([&](bool& c) { return Condition(Script, pat, args, v, c); },
                        [&] { if (silent) detail::CheckStop(Script); },
                        [&] { return detail::RunRound(Script, args, 1); });
  }
};

class TForFunc final : public TBuiltinFunc {
 public:
  TForFunc(std::string_view name, int32_t rt, std::initializer_list<int32_t> types) : TBuiltinFunc(name, rt, types) {
    BuiltinOp = TBuiltinOp::For;
  }
  void EvaluateFast(int, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant&) override {
    TVarExpr* var = VarNode(args, 0);
    const int32_t start = (*v[1]).AsInteger();
    const int32_t end = (*v[2]).AsInteger();
    const int32_t step = (*v[3]).AsInteger();
    detail::RunFor(Script, var, start, end, step, args);
  }
};

class TLengthFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  void EvaluateFast(int pat, [[maybe_unused]] TArgs args, [[maybe_unused]] const Variant* const* v, Variant& Result) override {
    const Variant& val = *v[0];
    if (pat == 0)
      Result = Variant(int32_t(val.HighBound(1) + 1));
    else
      // A number can arrive through a call of mixed result type: its text's length.
      Result = Variant(int32_t(val.IsString() ? val.RawStr().size() : val.AsString().size()));
  }
};

class TCopyrightFunc final : public TBuiltinFunc {
 public:
  using TBuiltinFunc::TBuiltinFunc;
  void EvaluateFast(int, TArgs, [[maybe_unused]] const Variant* const* v, Variant& Result) override { Result = Variant(CopyrightBanner()); }
};

}  // namespace

const char* CopyrightBanner() { return "Tessera script engine 1.0.0 (c) 2026 The Tessera developers"; }

void AddBuiltinFunctions(TTessera* e) {
  constexpr int32_t kStatements = atOPEN | atFUNC | atALL;  // 415
  e->AddFunction(new TBeginFunc("Script", atVOID, {kStatements}));
  e->AddFunction(new TBeginFunc("Begin", atVOID, {kStatements}));
  e->AddFunction(new TSetFunc("Set", atVOID, {atVAR | atALL, atALL}));
  auto* setArray = new TSetArrayFunc("SetArray", atVOID, {atVAR | atVOID, atINTEGER, atINTEGER, atOPEN | atINTEGER});
  setArray->AddArgs({atARRAY | atVAR | atValueMask, atINTEGER});
  e->AddFunction(setArray);
  e->AddFunction(new TTypeFunc("Type", atINTEGER, {atVAR | atALL}));
  e->AddFunction(new TSendFunc("Send", atVOID, {atOPEN | atALL}, false));
  e->AddFunction(new TSendFunc("SendLn", atVOID, {atOPEN | atALL}, true));
  e->AddFunction(new TSignalFunc("exit", TSignal::Exit));
  e->AddFunction(new TSignalFunc("break", TSignal::Break));
  e->AddFunction(new TSignalFunc("continue", TSignal::Continue));
  e->AddFunction(new TCallFunc("call", atVOID, {atSTRING}));
  auto* iff = new TIfFunc("If", atVOID, {atBOOLEAN, atFUNC | atALL});
  iff->AddArgs({atBOOLEAN});
  e->AddFunction(iff);
  auto* ifelse = new TIfElseFunc("Else", atVOID, {atBOOLEAN, atFUNC | atALL, atFUNC | atALL});
  ifelse->AddArgs({atBOOLEAN, atFUNC | atALL});
  e->AddFunction(ifelse);
  auto* wh = new TWhileFunc("While", atVOID, {atFUNC | atBOOLEAN, kStatements});
  wh->AddArgs({atBOOLEAN, kStatements});
  e->AddFunction(wh);
  auto* rep = new TRepeatFunc("Repeat", atVOID, {atFUNC | atBOOLEAN, kStatements});
  rep->AddArgs({atBOOLEAN, kStatements});
  e->AddFunction(rep);
  e->AddFunction(new TForFunc("For", atVOID, {atVAR | atVOID | atINTEGER, atINTEGER, atINTEGER, atINTEGER, kStatements}));
  detail::AddOperatorFunctions(e);
  auto* len = new TLengthFunc("length", atINTEGER, {atARRAY | atValueMask});
  len->AddArgs({atSTRING});
  e->AddFunction(len);
  e->AddFunction(new TCopyrightFunc("copyright", atSTRING, {}));
}

}  // namespace tss
