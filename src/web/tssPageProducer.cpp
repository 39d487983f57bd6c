// tssPageProducer.cpp - TtssPageProducer: the page run and its error pages.
#include "tssPageProducer.h"

#include "tssRedisSessions.h"

#include <algorithm>
#include <cstdint>
#include <exception>

namespace tss {

namespace {

// A page that once wrote megabytes should not make every later run reserve them.
constexpr size_t kOutputReserveLimit = size_t(256) << 10;

std::string ContentErrorPage(std::string_view message) {
  std::string page = "<html><body><p>TSS-Error: ";
  page += HtmlEscape(message);
  page += "</p></body></html>";
  return page;
}

std::string ScriptErrorPage(const EScriptError& e) {
  std::string line = GetErrorLine(e);
  // The line functions give the line with the break that ends the one before it.
  while (!line.empty() && (line.front() == '\n' || line.front() == '\r')) line.erase(0, 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::string page = "<html><body><p>";
  page += HtmlEscape(e.Message);
  page += "</p><p>";
  page += HtmlEscape(line);
  page += "</p></body></html>";
  return page;
}

std::string RunErrorPage(std::string_view message) {
  std::string page = "<html><body><p>";
  page += HtmlEscape(message);
  page += "</p></body></html>";
  return page;
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

TtssPageProducer::TtssPageProducer(TComponent* owner) : TCustomContentProducer(owner) {}

TtssPageProducer::~TtssPageProducer() {
  // Unlink before the members go, so a component dying later calls nothing here.
  NotifyRemoval();
}

void TtssPageProducer::SetScript(TTessera* value) {
  if (Script == value) return;
  if (Script) RemoveFreeNotification(Script);
  Script = value;
  if (Script) Script->FreeNotification(this);
}

void TtssPageProducer::SetIsapiLib(TtssIsapiLib* value) {
  if (IsapiLib == value) return;
  if (IsapiLib) RemoveFreeNotification(IsapiLib);
  IsapiLib = value;
  if (IsapiLib) IsapiLib->FreeNotification(this);
}

void TtssPageProducer::Notification(TComponent* component, TOperation operation) {
  TCustomContentProducer::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  if (component == Script) Script = nullptr;
  else if (component == IsapiLib) IsapiLib = nullptr;
}

std::string TtssPageProducer::Content() {
  outcome_ = TtssPageOutcome::poOK;
  error_ = TError();
  try {
    if (!Script) throw Exception("Property " + Name + ".TSS is undefined!");
    TWebModule* module = Dispatcher();
    if (!module || !module->Request) throw Exception("Property " + Name + ".Dispatcher has no request!");
    if (cache_ && cache_->Capacity() > 0) return ContentCached(module->Request->PathTranslated);
    std::string result;
    {
      TFileStream file(module->Request->PathTranslated);
      result = ContentFromStream(file);
    }
    return result;
  } catch (const EFOpenError& e) {
    outcome_ = TtssPageOutcome::poFileError;
    NoteError(e.Message);
    return ContentErrorPage(e.Message);
  } catch (const Exception& e) {
    outcome_ = TtssPageOutcome::poContentError;
    NoteError(e.Message);
    return ContentErrorPage(e.Message);
  } catch (const std::exception& e) {
    outcome_ = TtssPageOutcome::poContentError;
    NoteError(e.what());
    return ContentErrorPage(e.what());
  }
}

TtssServeResult TtssPageProducer::Serve(const TWebRequest& request, TWebResponse& response) {
  TtssServeResult result;
  TWebModule* module = Dispatcher();
  if (!module) {
    result.Outcome = TtssPageOutcome::poContentError;
    result.Body = ContentErrorPage("Property " + Name + ".Dispatcher is undefined!");
    return result;
  }
  // The library binds the request for reading only.
  module->Request = const_cast<TWebRequest*>(&request);
  module->Response = &response;
  if (IsapiLib) IsapiLib->ConnUser = TtssConnUser();
  result.Body = Content();
  module->Request = nullptr;
  module->Response = nullptr;
  result.Outcome = outcome_;
  result.StoreUnavailable = redis_ && redis_->TakeUnavailable();
  if (result.StoreUnavailable) result.StoreError = redis_->LastError();
  result.UsedSession = IsapiLib && IsapiLib->ConnUser.SID != 0;
  result.ErrorMessage = std::move(error_.Message);
  result.ErrorLine = error_.Line;
  result.ErrorColumn = error_.Column;
  return result;
}

std::string TtssPageProducer::ContentFromStream(TStream& stream) {
  return TCustomContentProducer::ContentFromStream(stream);
}

// The stamp is taken before the file is read: a change after it shows as a changed file
// at the next request, never as the old stamp on the new text.
std::string TtssPageProducer::ContentCached(const std::string& path) {
  TtssFileStamp stamp;
  const bool stated = TtssPageCache::Stat(path, stamp);
  if (stated && IsapiLib) {
    if (TtssPageCache::TEntry* e = cache_->Find(path, stamp)) {
      if (Script->RestoreCompiled(e->Unit)) {
        std::string result = Run(nullptr);
        if (!Script->TakeCompiled(e->Unit)) cache_->Erase(e);
        return result;
      }
      cache_->Erase(e);
    }
  }
  std::string result;
  {
    TFileStream file(path);
    result = ContentFromStream(file);
  }
  if (stated) cache_->Keep(path, stamp, *Script);
  return result;
}

std::string TtssPageProducer::ContentFromString(const std::string& s) { return Run(&s); }

std::string TtssPageProducer::Run(const std::string* text) {
  outcome_ = TtssPageOutcome::poOK;
  error_ = TError();
  if (!IsapiLib) throw Exception("Property " + Name + ".IsapiLib is undefined!");
  if (!Script) throw Exception("Property " + Name + ".TSS is undefined!");
  const size_t docSize = text ? text->size() : Script->GetText().size();
  IsapiLib->DocSize = int32_t(docSize > size_t(INT32_MAX) ? INT32_MAX : docSize);
  TWebModule* module = Dispatcher();
  // Whatever ends the run, a failed binding included, the library lets go of the
  // request: the response it wrote into is the caller's from here on.
  struct TUnbind {
    TtssIsapiLib* lib;
    ~TUnbind() {
      if (lib) lib->EndIsapiSession();
    }
  } unbind{IsapiLib};
  IsapiLib->InitIsapiSession(module ? module->Request : nullptr, module ? module->Response : nullptr);
  if (text) Script->SetText(*text);
  try {
    // The output is moved out with its storage: room for one like the last spares the
    // run a chain of reallocations as it grows.
    Script->Output.reserve(lastOutput_);
    Script->Execute();
    // Only a page that finished changes its session's data.
    IsapiLib->FinishPage();
    lastOutput_ = std::min(Script->Output.size(), kOutputReserveLimit);
    return std::move(Script->Output);
  } catch (const EScriptError& e) {
    outcome_ = TtssPageOutcome::poScriptError;
    NoteError(e.ErrorText, e.ErrorPos.Line, e.ErrorPos.Col);
    Script->Output.clear();
    return ScriptErrorPage(e);
  } catch (const ESignal& e) {
    // A break or continue that found no loop carries no message of its own.
    outcome_ = TtssPageOutcome::poRunError;
    Script->Output.clear();
    const char* message = e.Kind == TSignal::Break      ? "break outside of a loop"
                          : e.Kind == TSignal::Continue ? "continue outside of a loop"
                                                        : "exit outside of a script";
    NoteError(message);
    return RunErrorPage(message);
  } catch (const Exception& e) {
    outcome_ = TtssPageOutcome::poRunError;
    NoteError(e.Message);
    Script->Output.clear();
    return RunErrorPage(e.Message);
  } catch (const std::exception& e) {
    outcome_ = TtssPageOutcome::poRunError;
    NoteError(e.what());
    Script->Output.clear();
    return RunErrorPage(e.what());
  }
}

}  // namespace tss
