// tssUtilsLib.h - the utility library component: 43 functions for mathematics, dates,
// strings, formatting, pseudo-random numbers and a one-way digest.
#pragma once
#include "../engine/tssEngineLib.h"

namespace tss {

class TSS_API TtssUtilsLib : public TtssLib {
 public:
  // Reseeds the process-wide generator from the clock, as Randomize does.
  explicit TtssUtilsLib(TComponent* owner = nullptr);
  ~TtssUtilsLib() override;

 protected:
  void AddFunctions() override;
};

}  // namespace tss
