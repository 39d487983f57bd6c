// tssHttpWorkers.cpp - the fixed pool of page workers, each with its own web module,
// engine, web library, producer and page cache, fed through a lock-free queue; and the
// watchdog that stops pages past the script timeout or whose client left, and says how
// many malformed requests were refused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "tssHttpServerInternal.h"
#include "tssIsapiLib.h"
#include "tssRedisSessions.h"

namespace tss {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TtssHttpServer::TImpl::StartWorkers(int n) {
  queue = std::make_unique<TJobQueue<TPageJob*>>(size_t(hardConnectionLimit) * std::max<size_t>(1, loops.size()) + 16);
  for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<TWorker>());
  for (auto& w : workers) w->Thread = std::thread([this, wp = w.get()] { WorkerMain(wp); });
  watchdog = std::thread([this] { WatchdogMain(); });
  while (started.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TtssHttpServer::TImpl::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(watchMutex);
    watchStop = true;
  }
  watchCv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  workersStop.store(true, std::memory_order_release);
  jobs.release(std::ptrdiff_t(workers.size()));
  for (auto& w : workers)
    if (w->Thread.joinable()) w->Thread.join();
  ClientErrorSummary();
}

void TtssHttpServer::TImpl::Submit(TPageJob* job) {
  if (!queue->Push(job)) {
    // More requests than the queue holds cannot happen within the connection limit;
    // answer rather than lose one if it ever does.
    job->Answer.Set(503, ErrorPage("Service Unavailable"));
    PageDone(job);
    return;
  }
  jobs.release();
}

void TtssHttpServer::TImpl::StopAbandoned(TPageJob* job) {
  job->Gone.store(true, std::memory_order_seq_cst);
  if (TWorker* w = job->Runner.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(w->Mutex);
    if (w->Current == job)
      if (TTessera* e = w->Engine.load(std::memory_order_acquire)) e->Stop();
  }
}

void TtssHttpServer::TImpl::WorkerMain(TWorker* self) {
  TWebModule module;
  TTessera engine;
  TtssIsapiLib lib;
  TtssUtilsLib utils;
  TtssDemoLib demo;
  TtssPageProducer producer;
  engine.Mode = opt.Mode;
  engine.Exceptions = true;
  engine.Blocking = true;
  engine.OnErrorBox = [](const std::string&, const std::string&) {};
  // What one page may cost; its variables go with the run, whether its tree is kept.
  engine.Limits.MaxMemory = size_t(opt.PageMemory);
  engine.Limits.MaxOutput = size_t(opt.MaxOutput);
  engine.ReleaseVariables = true;
  lib.BrandLabel = opt.BrandLabel;
  lib.UseSessionCookie = opt.SessionCookie;
  lib.CustomCommand = opt.CustomCommand;
  lib.SessionLifetime = opt.SessionLifetimeSeconds / 86400.0;
  lib.SessionCookieLifetime = 2 * lib.SessionLifetime;
  // Pages, session data, layouts: a request takes a session slot only when its page
  // uses one; includes named with a page extension are read as pages.
  lib.DeferLogin = true;
  lib.SessionDataLimit = opt.SessionDataBytes;
  engine.SetPageExtensions(opt.Extensions);
  lib.SetScript(&engine);
  utils.SetScript(&engine);
  demo.SetScript(&engine);
  std::vector<std::unique_ptr<TtssLib>> libraries;  // before the page cache: its trees go first
  for (const auto& make : opt.WorkerLibraries) {
    libraries.push_back(make());
    libraries.back()->SetScript(&engine);
  }
  // Before the page cache: its trees may call the extension's functions.
  std::unique_ptr<TtssWorkerExtension> extension = opt.WorkerSetup ? opt.WorkerSetup(engine) : nullptr;
  self->Extension = extension.get();
  producer.Name = "PageProducer";
  producer.SetDispatcher(&module);
  producer.SetScript(&engine);
  producer.SetIsapiLib(&lib);
  // Declared after the engine and its libraries: its trees go first.
  TtssPageCache cache(opt.PageCache);
  engine.PureFunction = [&utils](const TFunction& fn) { return TtssPageCache::PureFunction(fn, &utils); };
  producer.SetPageCache(&cache);
  std::unique_ptr<TtssRedisSessions> sessions;  // after lib: detaches before lib goes
  if (opt.RedisSessions) {
    sessions = std::make_unique<TtssRedisSessions>(opt.Redis);
    sessions->Attach(&lib);
    producer.SetRedisSessions(sessions.get());
  }
  TFieldLimits fieldLimits = limits;
  self->Engine.store(&engine, std::memory_order_release);
  started.fetch_add(1, std::memory_order_release);
  for (;;) {
    jobs.acquire();
    // A token means one request was queued, but with several loops pushing, the cell at
    // the head may still be half written by another: wait for it rather than drop the
    // token. Only the tokens of the shutdown come without a request.
    TPageJob* job = nullptr;
    bool got;
    while (!(got = queue->Pop(job)) && !workersStop.load(std::memory_order_acquire)) std::this_thread::yield();
    if (!got) break;
    RunPage(job, self, producer, engine, fieldLimits);
  }
  producer.SetRedisSessions(nullptr);
  self->Extension = nullptr;
}

void TtssHttpServer::TImpl::RunPage(TPageJob* job, TWorker* self, TtssPageProducer& producer, TTessera& engine,
                                    TFieldLimits& fieldLimits) {
  TWebRequest& rq = job->Request;
  bool fieldsOk = ParseUrlEncoded(rq.Query, rq.QueryFields, fieldLimits);
  fieldsOk = ParseBodyFields(rq.Content, rq.GetFieldByName("Content-Type"), rq.ContentFields, fieldLimits) && fieldsOk;
  for (const TFieldList::TEntry& h : rq.Headers.Entries())
    if (SameText(h.Name, "Cookie")) fieldsOk = ParseCookieHeader(h.Value, rq.CookieFields, fieldLimits) && fieldsOk;
  if (!fieldsOk) {
    ClientError(rq.RemoteAddr, 400, "malformed request fields");
    job->Answer.Set(400, ErrorPage("Malformed request fields"));
    PageDone(job);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(self->Mutex);
    self->Current = job;
  }
  job->Runner.store(self, std::memory_order_seq_cst);
  if (job->Gone.load(std::memory_order_seq_cst)) {
    // The client left while the page waited for a worker: it never runs.
    std::lock_guard<std::mutex> lock(self->Mutex);
    self->Current = nullptr;
    PageDone(job);
    return;
  }
  const size_t slash = job->File.find_last_of('/');
  engine.SetIncludePath(slash == std::string::npos ? std::string(".") : job->File.substr(0, slash));
  TWebResponse response;
  self->Deadline.store(NowNs() + int64_t(opt.ScriptTimeoutSeconds * 1e9), std::memory_order_release);
  TtssServeResult result = producer.Serve(rq, response);
  self->Deadline.store(0, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(self->Mutex);
    self->Current = nullptr;
  }
  std::string serviceLog, serviceDown = self->Extension ? self->Extension->TakeUnavailable(serviceLog) : std::string();
  if (result.StoreUnavailable) {
    // The page never ran; what Redis said stays in the server's log, not the page.
    Warn(result.StoreError);
  } else if (!serviceDown.empty()) {
    // A service the page needed (the host's: a database) could not be reached: its
    // output is dropped, as for the session store.
    Warn(serviceLog);
    job->Answer.Set(503, ErrorPage(serviceDown));
    job->Answer.Headers.emplace_back("Retry-After", "1");
    PageDone(job);
    return;
  } else if (result.Outcome != TtssPageOutcome::poOK) {
    PageFailed(*job, result);
  }
  // Over HTTPS the session cookie must never travel in clear.
  const std::string secureCookie = rq.Https == "on" ? "TSSC" + opt.BrandLabel : std::string();
  ComposePageAnswer(
      job->Answer, result, response, job->File, realRoot, secureCookie,
      [](void* cls, const std::string& m) { static_cast<const TImpl*>(cls)->Warn(m); }, this);
  // The loop may free the job at once: nothing touches it after this.
  PageDone(job);
}

void TtssHttpServer::TImpl::PageFailed(const TPageJob& job, TtssServeResult& result) {
  char incident[16];
  std::snprintf(incident, sizeof incident, "%08X", unsigned(incidents.fetch_add(1, std::memory_order_relaxed)));
  std::string_view page = job.File;
  if (page.size() > realRoot.size() && page.compare(0, realRoot.size(), realRoot) == 0 && page[realRoot.size()] == '/')
    page.remove_prefix(realRoot.size() + 1);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(when) + " incident " + incident + " " + std::string(page);
  if (result.ErrorLine >= 0) line += " line " + std::to_string(result.ErrorLine) + " column " + std::to_string(result.ErrorColumn);
  line += ": ";
  for (char c : result.ErrorMessage) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  errorLog.Write(line);
  if (opt.BriefErrors)
    result.Body = std::string("<html><body><p>An error occurred (incident ") + incident + ").</p></body></html>";
}

void TtssHttpServer::TImpl::WatchdogMain() {
  const auto timeout = std::chrono::duration<double>(opt.ScriptTimeoutSeconds);
  auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 20);
  tick = std::clamp(tick, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  int64_t lastSummary = NowNs();
  std::unique_lock<std::mutex> lock(watchMutex);
  while (!watchStop) {
    watchCv.wait_for(lock, tick);
    const int64_t now = NowNs();
    for (auto& w : workers) {
      TTessera* e = w->Engine.load(std::memory_order_acquire);
      if (!e) continue;
      const int64_t d = w->Deadline.load(std::memory_order_acquire);
      // Stop again on every tick until the page is over, so a stop request that lands
      // while the run is still starting up is not the only one.
      if (d && now >= d) {
        e->Stop();
        continue;
      }
      std::lock_guard<std::mutex> wl(w->Mutex);
      if (w->Current && w->Current->Gone.load(std::memory_order_relaxed)) e->Stop();
    }
    if (now - lastSummary >= int64_t(60) * 1000000000) {
      lastSummary = now;
      ClientErrorSummary();
    }
  }
}

}  // namespace tss
