// tssIsapiLib.h - the web library: TtssIsapiLib binds an engine to one request and
// response and gives scripts the request, response headers, cookies, page-file facts,
// form fields, the session record and the data a page keeps in its session; plus the
// process-wide session table it shares with every other request, its lock, and the
// clock the web layer reads.
// The page producer and the HTTP server build on this; neither lives here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <tessera/tessera.h>

#include "tssWebBroker.h"
#include "tssWebExport.h"

namespace tss {

class TtssIsapiLib;

enum class TtssSessionState { dssOK, dssNoPath, dssWPWD, dssInputError, dssDoubleNick, dssHome, dssInvalid, dssTimeOut, dssToManyUsers };

// A string of at most N bytes stored in place. The session table is copied under its
// lock on every request; keeping the record free of heap strings makes that copy a
// plain memcpy that never allocates, and an all-zero record is a valid empty one.
// Assigning a longer text keeps its first N bytes.
template <size_t N>
struct TShortString {
  static_assert(N > 0 && N < 256, "the length lives in one byte");
  // Invariant: every byte from Len on is zero, so data() is NUL-terminated below N.
  uint8_t Len = 0;
  char Data[N] = {};

  static constexpr size_t Capacity() { return N; }
  size_t size() const { return Len; }
  bool empty() const { return Len == 0; }
  const char* data() const { return Data; }
  std::string_view view() const { return {Data, Len}; }
  std::string str() const { return std::string(Data, Len); }
  operator std::string_view() const { return view(); }
  void assign(std::string_view s) {
    size_t n = s.size() < N ? s.size() : N;
    if (n) std::memmove(Data, s.data(), n);
    if (n < Len) std::memset(Data + n, 0, size_t(Len) - n);  // keep unused bytes zero
    Len = uint8_t(n);
  }
  void clear() { assign({}); }
  TShortString& operator=(std::string_view s) { assign(s); return *this; }
  friend bool operator==(const TShortString& a, std::string_view b) { return a.view() == b; }
};

// Width of the stored password hash (the hashing library's string form, NUL included).
inline constexpr size_t kPwdFieldSize = 128;

// One session record. All-zero is a free slot / a request without session.
struct TtssConnUser {
  int32_t SID = 0;     // slot number 1..SessionSlots(); 0: no session
  int32_t SSTATE = 0;
  int32_t UID = 0;
  int32_t USTATE = 0;
  int32_t UFLAG = 0;
  int32_t USCORE = 0;  // requests that found the session live after the one that created it
  int32_t LOGID = 0;
  TShortString<15> SBRAND;  // the session identifier
  TShortString<25> UNICK;   // the nickname after TrimNick
  TShortString<25> NICK;    // the nickname as entered
  // The request that logs in keeps the password as entered (cut to 25 characters); the
  // table keeps only its salted hash, which later requests of the session then see.
  // The hash is shorter than the field, so data() stays NUL-terminated for the verifier.
  TShortString<kPwdFieldSize> PWD;
  double LOGIN = 0;    // local date-time of creation
  double LASTACT = 0;  // local date-time of the last request served
  int32_t SIP = 0;
};

using TOnCustomCommandEvent = std::function<void(TTessera* script, TtssIsapiLib* tssLib)>;

// ---- Data a page keeps in its session (SessionVar, CsrfToken) -------------------------

// A stored value is its kind letter ('s' string, 'i' integer, 'f' float, 'b' boolean)
// followed by its text, the same bytes in the process table and in Redis.
using TtssSessionVars = std::map<std::string, std::string, std::less<>>;

// What one session holds besides its record.
struct TtssSessionData {
  TtssSessionVars Vars;
  size_t Size = 0;   // the sum of SessionVarSize over Vars
  std::string Csrf;  // the session's CSRF token, empty until a page asks for one
};

// What a value counts against the per-session bound: its name's bytes plus a string's
// bytes, or 8 for a number or boolean.
inline size_t SessionVarSize(std::string_view name, std::string_view stored) {
  if (stored.empty()) return 0;
  return name.size() + (stored[0] == 's' ? stored.size() - 1 : 8);
}

// What a page that finished changed in its session. Vars maps each changed name to its
// new stored value, or to "" for a removed one.
struct TtssSessionChanges {
  const TtssSessionVars* Vars = nullptr;
  bool End = false;
  const TShortString<15>* NewId = nullptr;  // set: the session takes this identifier
};

enum class TtssCommit {
  cmOK,
  cmGone,     // the session was ended, renewed or replaced meanwhile: nothing applied
  cmTooLarge  // the data would pass the bound: nothing applied
};

// Where sessions keep their data when they are not in the process's table: a store that
// takes over the lookup and the login (the Redis store) implements this too. Every call
// names the session by lib.SessionIdentifier().
class TSS_WEB_API TtssSessionDataStore {
 public:
  virtual ~TtssSessionDataStore();
  // The session's data as it stands; false when the session is gone.
  virtual bool LoadData(TtssIsapiLib& lib, TtssSessionData& out) = 0;
  // The session's CSRF token; when it has none and fresh is not empty, fresh becomes its
  // token. Empty when the session is gone (or has none and fresh is empty).
  virtual std::string Csrf(TtssIsapiLib& lib, std::string_view fresh) = 0;
  // Applies changes at once, against the bound limit.
  virtual TtssCommit Commit(TtssIsapiLib& lib, const TtssSessionChanges& changes, size_t limit) = 0;
};

class TSS_WEB_API TtssIsapiLib : public TtssLib {
 public:
  explicit TtssIsapiLib(TComponent* owner = nullptr);
  ~TtssIsapiLib() override;

  bool UseSessionCookie = false;
  TFieldList Fields, CookieFields;
  std::string DocFileName, DocPath;
  double DocDate = 0;   // 0 when the translated path names no existing file
  int32_t DocSize = 0;
  TWebRequest* Request = nullptr;
  TWebResponse* Response = nullptr;
  TtssConnUser ConnUser;
  std::string CustomCommand, BrandLabel;
  TOnEvalEvent OnEvalRequest, OnEvalResponse, OnEvalCookie, OnEvalScriptDoc, OnEvalTssUser, OnEvalFormVar, OnEvalIsapi;
  TOnCustomCommandEvent OnCustomCommand, OnLoginEvent, OnLocateSessionEvent;
  double SessionLifetime = 0.1;        // days
  double SessionCookieLifetime = 0.2;  // days
  // On: a request that finds no live session logs in only when its page first uses the
  // session (a session function, tssUser) or when it brings the login fields NICK or
  // PWD, so that requests of pages without sessions take no slot. Off: every request
  // logs in at once, before its page runs.
  bool DeferLogin = false;
  // Bytes of SessionVar data one session may hold (see SessionVarSize).
  size_t SessionDataLimit = 65536;
  // Null: sessions keep their data in the process's table.
  TtssSessionDataStore* DataStore = nullptr;

  TtssSessionState InitIsapiSession(TWebRequest* Request, TWebResponse* Response);
  // Unbinds the request and response after the page ran: web functions then touch nothing.
  void EndIsapiSession();
  // The value of the first entry of Fields with that name ("" when none); the entry goes.
  std::string GetDelContent(std::string_view name);
  TtssSessionState TestSessionState();
  TtssSessionState AddUserSession();

  // The session functions' side. UseSession runs a login that DeferLogin put off.
  void UseSession() {
    if (loginPending_) RunDeferredLogin();
  }
  // The identifier the current session had when this request found or made it (tssUser
  // writes do not move it); empty without a session.
  const TShortString<15>& SessionIdentifier() const { return sessionId_; }
  bool HasSession() const { return !sessionId_.empty(); }
  void GetSessionVar(std::string_view name, Variant& r);
  void SetSessionVar(std::string_view name, const Variant& value);
  void EndSession();
  void RenewSession();
  // The session's CSRF token, made on first use; CheckCsrf compares in constant time.
  std::string CsrfToken();
  bool CheckCsrf(std::string_view posted);
  // Applies what the page changed in its session (values, end, new identifier). The
  // page producer calls it when a page finished without error, so a failed page changes
  // nothing. Raises Exception when the session's data would pass SessionDataLimit.
  void FinishPage();

 protected:
  void AddFunctions() override;

 private:
  void ResolveSession(TtssSessionState& state);
  void RunDeferredLogin();
  void NoteSession();
  void LoadSessionData();
  // The session cookie, when UseSessionCookie is set: replaces one this response already
  // carries, else goes before the page's own cookies, where a login before the page
  // would have put it.
  void SetSessionCookie(std::string_view value, double expires);
  // The request holds no session any more: its record, data, pending changes and token go.
  void ForgetSession();

  // Per request; InitIsapiSession resets them.
  bool loginPending_ = false;
  TShortString<15> sessionId_;
  bool dataLoaded_ = false;
  TtssSessionData data_;        // the session's data as this request sees it
  TtssSessionVars changed_;     // names this request wrote, "" for removed
  TShortString<15> newId_;      // set by RenewSession
  std::string csrf_;            // the token, once asked for

  friend class TtssRedisSessions;
};

TSS_WEB_API std::string TrimNick(std::string_view s);

// The lock of the session table. Hosts that read or write arrConnUser hold it too.
class TSS_WEB_API tssCriticalSectionType {
 public:
  void Enter() { m_.lock(); }
  void Leave() { m_.unlock(); }
  // BasicLockable, so std::lock_guard and std::unique_lock work on it.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// The process-wide table: slot i is arrConnUser[i] for i in 1..SessionSlots() (default
// 150, at most 999: the identifier has three slot digits); index 0 is never used.
TSS_WEB_API extern TtssConnUser arrConnUser[1000];
TSS_WEB_API extern int32_t iGlobConnectionCount;
TSS_WEB_API extern tssCriticalSectionType tssCriticalSection;
TSS_WEB_API void SetSessionSlots(int n);  // 1..999, raises Exception otherwise
TSS_WEB_API int SessionSlots();

// The clock of the web layer: local date-time (days since 30 Dec 1899). nullptr restores
// the default (the platform's Now()).
using TWebClock = double (*)();
TSS_WEB_API void SetWebClock(TWebClock clock);
TSS_WEB_API double WebNow();

}  // namespace tss
