// tssIsapiSessionData.cpp - what a page keeps in its session besides the record:
// SessionVar values, SessionEnd, SessionRenew and the CSRF token, with the process
// table's side of storing them. A store that keeps sessions elsewhere (Redis) answers
// through TtssSessionDataStore instead; the rules here are the same for both.
//
// A page reads the data as the last finished request of its session left it and its own
// writes on top; what it wrote is applied when it finishes, name by name, so two pages
// of one session at once lose no name only one of them wrote, and a page that fails
// changes nothing. SessionEnd is the exception: a logout takes effect at once.
#include "tssIsapiLib.h"

#include <sodium.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "tssIsapiInternal.h"

namespace tss {

TtssSessionDataStore::~TtssSessionDataStore() = default;

namespace {

using detail::kIdLength;
using detail::kRandomChars;

bool IsLive(int32_t sstate) { return sstate != 0 && sstate != -1; }

// The slot of a live session of the table that still has this identifier; 0 otherwise.
// Hold tssCriticalSection.
int LiveSlot(std::string_view id) {
  const int slot = detail::SlotOf(id);
  if (slot < 1 || slot > SessionSlots()) return 0;
  const TtssConnUser& r = arrConnUser[slot];
  return IsLive(r.SSTATE) && detail::SameIdentifier(r.SBRAND, id) ? slot : 0;
}

// The stored form of a value: its kind letter and its text. Numbers keep their exact
// value (the shortest text that reads back the same).
std::string Encode(const Variant& v) {
  char buf[40];
  buf[0] = 'f';
  switch (V2AT(v)) {
    case atBOOLEAN: return v.AsBoolean() ? "b1" : "b0";
    case atINTEGER: {
      buf[0] = 'i';
      auto r = std::to_chars(buf + 1, buf + sizeof buf, v.AsInteger());
      return std::string(buf, r.ptr);
    }
    case atFLOAT: {
      auto r = std::to_chars(buf + 1, buf + sizeof buf, v.AsFloat());
      return std::string(buf, r.ptr);
    }
    default: {
      std::string s = v.AsString();
      if (s.empty()) return s;  // the empty string removes the name
      s.insert(s.begin(), 's');
      return s;
    }
  }
}

void Decode(std::string_view stored, Variant& r) {
  if (stored.empty()) {
    r = Variant(std::string_view());
    return;
  }
  const char* b = stored.data() + 1;
  const char* e = stored.data() + stored.size();
  switch (stored[0]) {
    case 'b': r = Variant(stored == "b1"); return;
    case 'i': {
      int32_t n = 0;
      std::from_chars(b, e, n);
      r = Variant(n);
      return;
    }
    case 'f': {
      double d = 0;
      std::from_chars(b, e, d);
      r = Variant(d);
      return;
    }
    default: r = Variant(stored.substr(1)); return;
  }
}

// 32 random bytes in URL-safe base64 (43 characters): nothing in it needs escaping in
// an attribute, a header or a URL.
std::string FreshToken() {
  detail::EnsureSodium();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(text);
}

// The process table as a store: the same contract as TtssSessionDataStore.
bool TableLoad(std::string_view id, TtssSessionData& out) {
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  const int slot = LiveSlot(id);
  if (!slot) return false;
  const TtssSessionData& d = detail::SlotData(slot);
  out.Vars = d.Vars;
  out.Size = d.Size;
  return true;
}

std::string TableCsrf(std::string_view id, std::string_view fresh) {
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  const int slot = LiveSlot(id);
  if (!slot) return std::string();
  TtssSessionData& d = detail::SlotData(slot);
  if (d.Csrf.empty()) d.Csrf.assign(fresh);
  return d.Csrf;
}

TtssCommit TableCommit(std::string_view id, const TtssSessionChanges& c, size_t limit) {
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  const int slot = LiveSlot(id);
  if (!slot) return TtssCommit::cmGone;
  TtssSessionData& d = detail::SlotData(slot);
  if (c.End) {
    arrConnUser[slot] = TtssConnUser{};
    TtssSessionData().Vars.swap(d.Vars);
    d.Size = 0;
    d.Csrf.clear();
    return TtssCommit::cmOK;
  }
  if (c.Vars && !c.Vars->empty()) {
    size_t size = d.Size;
    for (const auto& [name, value] : *c.Vars) {
      auto it = d.Vars.find(name);
      if (it != d.Vars.end()) size -= SessionVarSize(name, it->second);
      size += SessionVarSize(name, value);
    }
    if (size > limit) return TtssCommit::cmTooLarge;
    for (const auto& [name, value] : *c.Vars) {
      if (value.empty())
        d.Vars.erase(name);
      else
        d.Vars.insert_or_assign(name, value);
    }
    d.Size = size;
  }
  if (c.NewId) arrConnUser[slot].SBRAND = c.NewId->view();
  return TtssCommit::cmOK;
}

}  // namespace

void TtssIsapiLib::LoadSessionData() {
  if (dataLoaded_) return;
  dataLoaded_ = true;
  data_.Vars.clear();
  data_.Size = 0;
  const bool found = DataStore ? DataStore->LoadData(*this, data_) : TableLoad(sessionId_, data_);
  if (!found) {
    data_.Vars.clear();
    data_.Size = 0;
  }
}

void TtssIsapiLib::GetSessionVar(std::string_view name, Variant& r) {
  // Reading needs no session: one that does not exist yet holds nothing.
  if (loginPending_ || !HasSession()) {
    r = Variant(std::string_view());
    return;
  }
  LoadSessionData();
  auto it = data_.Vars.find(name);
  Decode(it == data_.Vars.end() ? std::string_view() : std::string_view(it->second), r);
}

void TtssIsapiLib::SetSessionVar(std::string_view name, const Variant& value) {
  std::string stored = Encode(value);
  // Removing a name from a session that does not exist yet needs no session.
  if (stored.empty() && loginPending_) return;
  UseSession();
  if (!HasSession()) RaiseRTE(TMsg::rteNoSession, {"SessionVar"});
  LoadSessionData();
  auto it = data_.Vars.find(name);
  const size_t old = it == data_.Vars.end() ? 0 : SessionVarSize(name, it->second);
  const size_t size = data_.Size - old + SessionVarSize(name, stored);
  if (size > SessionDataLimit)
    RaiseRTE(TMsg::rteSessionDataTooLarge, {"SessionVar", static_cast<long long>(SessionDataLimit)});
  data_.Size = size;
  changed_.insert_or_assign(std::string(name), stored);
  if (stored.empty()) {
    if (it != data_.Vars.end()) data_.Vars.erase(it);
  } else if (it != data_.Vars.end()) {
    it->second = std::move(stored);
  } else {
    data_.Vars.emplace(std::string(name), std::move(stored));
  }
}

void TtssIsapiLib::EndSession() {
  if (!HasSession()) return;
  TtssSessionChanges end;
  end.End = true;
  if (DataStore)
    DataStore->Commit(*this, end, SessionDataLimit);
  else
    TableCommit(sessionId_, end, SessionDataLimit);
  // The request goes on like one that brought no identifier: a later session function
  // of the page starts a new session, whose cookie then replaces the expired one.
  ForgetSession();
  loginPending_ = true;
  SetSessionCookie({}, WebNow() - 1);
}

void TtssIsapiLib::ForgetSession() {
  ConnUser = TtssConnUser{};
  sessionId_.clear();
  dataLoaded_ = false;
  data_.Vars.clear();
  data_.Size = 0;
  changed_.clear();
  newId_.clear();
  csrf_.clear();
}

void TtssIsapiLib::RenewSession() {
  UseSession();
  if (!HasSession()) RaiseRTE(TMsg::rteNoSession, {"SessionRenew"});
  char rnd[kRandomChars];
  detail::DrawRandomPart(rnd);
  char id[kIdLength];
  // The digits at 6 to 8 stay: they name the slot (or the shard) the record lives in.
  detail::ComposeIdentifier(rnd, detail::SlotOf(sessionId_), id);
  newId_.assign(std::string_view(id, kIdLength));
  ConnUser.SBRAND = newId_.view();
  SetSessionCookie(newId_.view(), WebNow() + SessionCookieLifetime);
}

std::string TtssIsapiLib::CsrfToken() {
  UseSession();
  if (!HasSession()) RaiseRTE(TMsg::rteNoSession, {"CsrfToken"});
  if (csrf_.empty()) {
    const std::string fresh = FreshToken();
    csrf_ = DataStore ? DataStore->Csrf(*this, fresh) : TableCsrf(sessionId_, fresh);
    // A session that went meanwhile keeps no token; the form then fails its check.
    if (csrf_.empty()) csrf_ = fresh;
  }
  return csrf_;
}

bool TtssIsapiLib::CheckCsrf(std::string_view posted) {
  if (loginPending_ || !HasSession()) return false;
  if (csrf_.empty()) csrf_ = DataStore ? DataStore->Csrf(*this, {}) : TableCsrf(sessionId_, {});
  // The token's length is no secret; its bytes are compared in constant time.
  return !csrf_.empty() && posted.size() == csrf_.size() &&
         sodium_memcmp(posted.data(), csrf_.data(), csrf_.size()) == 0;
}

void TtssIsapiLib::FinishPage() {
  if (!HasSession() || (changed_.empty() && newId_.empty())) return;
  TtssSessionChanges c;
  c.Vars = &changed_;
  if (!newId_.empty()) c.NewId = &newId_;
  const TtssCommit r =
      DataStore ? DataStore->Commit(*this, c, SessionDataLimit) : TableCommit(sessionId_, c, SessionDataLimit);
  changed_.clear();
  if (r == TtssCommit::cmTooLarge)
    throw Exception(FormatMsg(TMsg::rteSessionDataTooLarge, {"SessionVar", static_cast<long long>(SessionDataLimit)}));
  if (r == TtssCommit::cmOK && !newId_.empty()) sessionId_ = newId_.view();
  newId_.clear();
}

}  // namespace tss
