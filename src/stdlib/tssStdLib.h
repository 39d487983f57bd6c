// tssStdLib.h - the standard library component: strings, HTML, URL and base64 encoding,
// JSON, regular expressions (PCRE2), hashes, tokens and password hashes (libsodium).
// A host binds it like the utility library; tss run, tss check and tss serve bind both.
#pragma once
#include <memory>

#include "../engine/tssEngineLib.h"

namespace tss {

class TSS_API TtssStdLib : public TtssLib {
 public:
  explicit TtssStdLib(TComponent* owner = nullptr);
  ~TtssStdLib() override;

  // What the library keeps for its engine: the last parsed JSON document and the
  // compiled regular expressions. Defined in the library's own files.
  struct TState;
  TState& State() { return *state_; }

 protected:
  void AddFunctions() override;

 private:
  std::unique_ptr<TState> state_;
};

}  // namespace tss
