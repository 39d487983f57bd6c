// tssApplication.h - the host application services a running script consults: whether
// the application is terminating, the "process pending messages" callback run between
// calls, and the title used as the caption of error reports.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "../platform/tssExport.h"

namespace tss {

class TSS_API TApplication {
 public:
  // Once set, every function call of every script raises the stop error.
  void Terminate() { terminated_.store(true, std::memory_order_relaxed); }
  bool Terminated() const { return terminated_.load(std::memory_order_relaxed); }
  void ResetTerminated() { terminated_.store(false, std::memory_order_relaxed); }

  // Installed by a host with a message loop; none by default, and then nothing runs.
  void SetProcessMessages(std::function<void()> pump);
  bool HasProcessMessages() const { return hasPump_.load(std::memory_order_relaxed); }
  void ProcessMessages();

  std::string Title = "tss";

 private:
  std::atomic<bool> terminated_{false};
  std::atomic<bool> hasPump_{false};
  std::function<void()> pump_;
};

// The process's one application object.
TSS_API extern TApplication gApplication;
inline TApplication& Application() { return gApplication; }

}  // namespace tss
