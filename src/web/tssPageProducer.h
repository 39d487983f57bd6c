// tssPageProducer.h - TtssPageProducer, the content producer that runs a script page for
// the dispatcher's request: it reads the page file, binds the web library to the
// request, runs the page in the engine and returns the engine's output, or a short
// HTML error page. The server that calls it lives in tssHttpServer.
#pragma once
#include <string>

#include <tessera/tessera.h>

#include "tssIsapiLib.h"
#include "tssPageCache.h"
#include "tssWebBroker.h"
#include "tssWebExport.h"

namespace tss {

// How the last request ended, so a server can pick the status without parsing the page.
enum class TtssPageOutcome {
  poOK,           // the page ran; the body is its output
  poScriptError,  // a compile or run-time script error (a stopped script too)
  poRunError,     // any other error while the page ran
  poFileError,    // the page file could not be opened
  poContentError  // any other error before the page ran (no engine, no web library...)
};

class TtssRedisSessions;

// How one request ended: the body to send, how it was made, whether the session store
// could not serve it (the page then did not run) and whether the page ran with a session
// (its answer is then private to that client).
struct TtssServeResult {
  TtssPageOutcome Outcome = TtssPageOutcome::poOK;
  std::string Body;
  bool StoreUnavailable = false;
  std::string StoreError;  // what the store said, for the operator
  // Why the page failed (Outcome not poOK), for the operator: the bare message and, for
  // a script error, its position (-1 where there is none).
  std::string ErrorMessage;
  int ErrorLine = -1, ErrorColumn = -1;
  bool UsedSession = false;
};

class TSS_WEB_API TtssPageProducer : public TCustomContentProducer {
 public:
  explicit TtssPageProducer(TComponent* owner = nullptr);
  ~TtssPageProducer() override;

  // Runs the page that the request's translated path names. Never raises: every error
  // becomes the "TSS-Error" page.
  std::string Content() override;
  // Runs the page of request (its PathTranslated), the script writing into response.
  // The dispatcher's request and response are this pair for the run only. Never raises.
  TtssServeResult Serve(const TWebRequest& request, TWebResponse& response);
  std::string ContentFromStream(TStream& stream) override;
  // Runs the page text s. The engine's Output is moved into the result, so it is empty
  // afterwards. Raises when the engine or the web library is missing, or when binding
  // the request fails; script errors and run errors become their error pages.
  std::string ContentFromString(const std::string& s) override;

  void SetScript(TTessera* value);
  void SetIsapiLib(TtssIsapiLib* value);
  // Pages compiled for Content are kept in cache (not owned; null: every request
  // compiles). It must hold trees of this producer's engine only.
  void SetPageCache(TtssPageCache* cache) { cache_ = cache; }
  // The Redis store the library's sessions live in, if any (not owned): Serve tells
  // when it could not serve the request.
  void SetRedisSessions(TtssRedisSessions* store) { redis_ = store; }
  TTessera* GetScript() const { return Script; }
  TtssIsapiLib* GetIsapiLib() const { return IsapiLib; }
  TtssPageOutcome Outcome() const { return outcome_; }

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TTessera* Script = nullptr;
  // Binds the request and runs the engine's text: text when given, else the tree the
  // engine holds (put back from the cache).
  std::string Run(const std::string* text);
  std::string ContentCached(const std::string& path);

  TtssIsapiLib* IsapiLib = nullptr;
  TtssPageCache* cache_ = nullptr;
  TtssRedisSessions* redis_ = nullptr;
  struct TError {
    std::string Message;
    int Line = -1, Column = -1;
  } error_;
  void NoteError(std::string message, int line = -1, int column = -1) {
    error_.Message = std::move(message);
    error_.Line = line;
    error_.Column = column;
  }
  size_t lastOutput_ = 0;
  TtssPageOutcome outcome_ = TtssPageOutcome::poOK;
};

// Replaces & < > " and ' by their character references, so that text quoting request
// data (an error message, a source line) shows as text in a page.
TSS_WEB_API std::string HtmlEscape(std::string_view s);

}  // namespace tss
