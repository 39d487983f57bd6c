// tssComponent.cpp - ownership and removal notifications between components.
#include "platform/tssComponent.h"

#include <algorithm>

namespace tss {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->owned_.push_back(this);
}

TComponent::~TComponent() {
  NotifyRemoval();
  // Owned components go first, newest last-in first-out, as their owner dies.
  while (!owned_.empty()) {
    TComponent* c = owned_.back();
    owned_.pop_back();
    c->owner_ = nullptr;
    delete c;
  }
  if (owner_) {
    auto& v = owner_->owned_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
}

void TComponent::NotifyRemoval() {
  destroying_ = true;
  // Each notified component may unlink itself (and others) while we walk, so take the
  // list and re-check membership before each call.
  while (!notify_.empty()) {
    TComponent* c = notify_.back();
    notify_.pop_back();
    auto& back = c->notify_;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    c->Notification(this, TOperation::opRemove);
  }
}

void TComponent::FreeNotification(TComponent* other) {
  if (!other || other == this) return;
  if (std::find(notify_.begin(), notify_.end(), other) == notify_.end()) notify_.push_back(other);
  if (std::find(other->notify_.begin(), other->notify_.end(), this) == other->notify_.end())
    other->notify_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  notify_.erase(std::remove(notify_.begin(), notify_.end(), other), notify_.end());
  other->notify_.erase(std::remove(other->notify_.begin(), other->notify_.end(), this),
                       other->notify_.end());
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace tss
