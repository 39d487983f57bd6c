// tssComponent.h - the small component framework the engine and its libraries build on:
// owner and name, owned components, free notification and the removal callback.
// There is no form designer here, so a component is never in design state.
#pragma once
#include <string>
#include <vector>

#include "../platform/tssExport.h"

namespace tss {

enum class TOperation { opInsert, opRemove };

class TSS_API TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  std::string Name;
  // Asks this component to tell `other` (through Notification) when it is destroyed.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);
  bool Designing() const { return false; }
  bool Destroying() const { return destroying_; }

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  // Runs the removal notifications now, so that derived destructors can do it before
  // their own state goes away; the base destructor then has nothing left to send.
  void NotifyRemoval();

 private:
  TComponent* owner_;
  std::vector<TComponent*> owned_;
  std::vector<TComponent*> notify_;
  bool destroying_ = false;
};

}  // namespace tss
