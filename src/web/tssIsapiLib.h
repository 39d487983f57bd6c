// tssIsapiLib.h - the web library: TtssIsapiLib binds an engine to one request and
// response and gives scripts the request, response headers, cookies, page-file facts,
// form fields and the session record; plus the process-wide session table it shares
// with every other request, its lock, and the clock the web layer reads.
// The page producer and the HTTP server build on this; neither lives here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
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

  TtssSessionState InitIsapiSession(TWebRequest* Request, TWebResponse* Response);
  // Unbinds the request and response after the page ran: web functions then touch nothing.
  void EndIsapiSession();
  // The value of the first entry of Fields with that name ("" when none); the entry goes.
  std::string GetDelContent(std::string_view name);
  TtssSessionState TestSessionState();
  TtssSessionState AddUserSession();

 protected:
  void AddFunctions() override;

 private:
  void ResolveSession(TtssSessionState& state);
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
