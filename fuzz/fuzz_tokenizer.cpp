// fuzz_tokenizer.cpp - libFuzzer target: the first byte picks the tokenizer mode, the rest
// is scanned token by token to the end, alternating plain reads and look-ahead reads.
#include <memory>

#include "fuzz_common.h"

using namespace tss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const TTokenizerMode mode = fuzz::ModeOf(data[0]);
  const bool lookAhead = (data[0] / 3) & 1;
  // A registry per input, so that registered texts do not pile up over the run.
  TErrorStringsScope scope(std::make_shared<TErrorStrings>());
  try {
    TTokenizer tok(fuzz::TextOf(data, size), "fuzz.tss", mode);
    volatile size_t sink = 0;
    for (;;) {
      if (lookAhead) tok.NextTest(TTokenType::ttSEMI);
      tok.ReadToken();
      TToken* t = tok.GetToken();
      if (!t) break;
      // Touch every field so the sanitizers see the token's storage.
      sink = sink + size_t(t->FTyp) + t->FString.size() + size_t(t->FInteger) + size_t(t->FPos.Pos) +
             size_t(t->FPos.Line) + size_t(t->FPos.Col) + (t->FFloat != 0.0);
      for (char c : t->FString) sink = sink + uint8_t(c);
      if (tok.Test(t->FTyp)) tok.TestDelete(t->FTyp);
    }
    (void)sink;
  } catch (const ESyntaxError& e) {
    volatile size_t n = e.Message.size() + GetErrorLine(e.ErrorPos).size();
    (void)n;
  }
  return 0;
}
