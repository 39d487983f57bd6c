// tssStdLib.cpp - the standard library component: its registration table, which the
// files of each group fill (tssStd*Funcs.cpp), and what their function classes share.
#include "stdlib/tssStdLib.h"

#include <sodium.h>

#include <vector>

#include "diagnostics/tssErrors.h"
#include "diagnostics/tssStrings.h"
#include "platform/tssException.h"
#include "stdlib/tssStdLibInternal.h"

namespace tss {

namespace stdlib {

void Fail(const char* fn, const std::string& what) { RaiseRTEText(std::string(fn) + ": " + what); }

void CheckLength(const TTessera* scr, long double n) {
  const size_t limit = scr ? scr->Limits.MaxStringLength : size_t(1) << 30;
  if (n > (long double)limit) RaiseRTE(TMsg::rteStringTooLong, {(long long)limit});
}

Variant StringArray(const TTessera* scr, const std::vector<std::string_view>& parts) {
  const size_t n = parts.size();
  if (scr && (n > scr->Limits.MaxArrayElements || n * sizeof(Variant) > scr->Limits.MaxArrayBytes))
    RaiseRTE(TMsg::rteArrayTooLarge, {std::to_string(n)});
  const int32_t high = int32_t(n) - 1;
  Variant a = Variant::CreateArray(std::span<const int32_t>(&high, 1), varOleStr);
  std::vector<Variant>& strs = a.MutableArrayRep()->strs;
  for (size_t i = 0; i < n; ++i) strs[i] = Variant(parts[i], varOleStr);
  return a;
}

}  // namespace stdlib

namespace {

void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw Exception("libsodium could not be initialised");
}


}  // namespace

TtssStdLib::TtssStdLib(TComponent* owner) : TtssLib(owner), state_(std::make_unique<TState>()) { EnsureSodium(); }
TtssStdLib::~TtssStdLib() {
  // The functions go before the state they reach.
  SetScript(nullptr);
}

void TtssStdLib::AddFunctions() {
  const size_t first = OwnFunctions.size();
  stdlib::AddStringFunctions(*this);  // strings, then encodings
  stdlib::AddJsonFunctions(*this);
  stdlib::AddRegexFunctions(*this);
  stdlib::AddHashFunctions(*this);
  for (size_t i = first; i < OwnFunctions.size(); ++i) OwnFunctions[i]->RunsNoHostCode = true;
}

}  // namespace tss
