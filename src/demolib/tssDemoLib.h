// tssDemoLib.h - the demo object library: counter objects that scripts create and use
// through integer handles, in call or member-call style.
#pragma once
#include "../engine/tssEngineLib.h"

namespace tss {

class TSS_API TdmoObj : public TtssObject {
 public:
  TdmoObj();  // AutoFree: the engine frees it when the run that made it ends
  ~TdmoObj() override;
  int32_t Value = 0;
};

class TSS_API TtssDemoLib : public TtssLib {
 public:
  explicit TtssDemoLib(TComponent* owner = nullptr);
  ~TtssDemoLib() override;

 protected:
  void AddFunctions() override;
};

}  // namespace tss
