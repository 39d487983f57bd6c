// tssApplication.cpp - the process's single application object.
#include "platform/tssApplication.h"

namespace tss {

void TApplication::SetProcessMessages(std::function<void()> pump) {
  hasPump_.store(false, std::memory_order_relaxed);
  pump_ = std::move(pump);
  hasPump_.store(bool(pump_), std::memory_order_release);
}

void TApplication::ProcessMessages() {
  if (pump_) pump_();
}

TApplication gApplication;

}  // namespace tss
