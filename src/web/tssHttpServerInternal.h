// tssHttpServerInternal.h - the parts of the page server and what they share. The
// server is split by job: event loops that own the connections and frame requests
// (tssHttpEventLoop.cpp), the pool of page workers and the watchdog
// (tssHttpWorkers.cpp), static files (tssHttpStatic.cpp), the composition of answers
// (tssHttpResponse.cpp) and the access log (tssHttpAccessLog.cpp); tssHttpServer.cpp
// starts and stops them. Not installed.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tssHttpFramingInternal.h"
#include "tssHttpRequestParse.h"
#include "tssHttpServer.h"
#include "tssPageProducer.h"
#include "tssWebBroker.h"

struct ssl_ctx_st;

namespace tss {

int64_t NowNs();  // steady clock
std::string NormalAddress(const std::string& s);

using THeaderList = std::vector<std::pair<std::string, std::string>>;

// What goes back for one request, before it is put into bytes.
struct TAnswer {
  unsigned Status = 200;
  std::string ContentType;  // empty: none sent
  THeaderList Headers;
  std::string Body;
  void Set(unsigned status, std::string body, std::string contentType = "text/html; charset=utf-8") {
    Status = status;
    Body = std::move(body);
    ContentType = std::move(contentType);
    Headers.clear();
  }
};

struct TConn;
struct TLoop;
struct TWorker;
// Loops are known only to the event-loop file.
struct TLoopDeleter {
  void operator()(TLoop* loop) const;
};
using TLoopPtr = std::unique_ptr<TLoop, TLoopDeleter>;

// A page request from the moment its body is in until its answer is composed. Its
// connection's loop owns it, except while a worker runs it.
struct TPageJob {
  TConn* Conn = nullptr;
  TLoop* Loop = nullptr;
  TWebRequest Request;
  std::string File;
  TAnswer Answer;
  std::atomic<bool> Gone{false};         // the client left: stop the page
  std::atomic<TWorker*> Runner{nullptr};  // the worker running it, once one took it
};

// The HTTP texts of the server's own answers.
const char* ReasonPhrase(unsigned status);
std::string ErrorPage(std::string_view message);
inline constexpr std::string_view kNotFoundPage = "<html><body><p>Not Found</p></body></html>";
inline constexpr std::string_view kBadRequestPage = "<html><body><p>Bad Request</p></body></html>";
// The head of an answer: status line, Date, Connection, Content-Length (unless
// length < 0), Content-Type, nosniff and the headers given.
void AppendHead(std::string& out, unsigned status, bool close, bool keepAliveHeader, int64_t length,
                std::string_view contentType, const THeaderList& headers);
// A page's answer from the producer's result and what the script left in the response.
// warn receives what the operator should see.
// secureCookie names the cookie that gets Secure (the session's, on HTTPS), or is empty.
void ComposePageAnswer(TAnswer& answer, TtssServeResult& result, const TWebResponse& response,
                       const std::string& file, const std::string& realRoot, std::string_view secureCookie,
                       void (*warn)(void*, const std::string&), void* warnCls);

// The access log: one line per request, one write each on an O_APPEND descriptor, so
// the loops write side by side without a lock.
class TAccessLog {
 public:
  void Open(const std::string& target);  // "" off, "-" standard output; raises Exception
  void OpenStderr();
  void Reopen();                         // the same file again, after a rotation
  void Close();
  bool On() const { return fd_ >= 0; }
  void Write(const std::string& line);

 private:
  std::string path_;
  int fd_ = -1;
  bool own_ = false;
  std::atomic<bool> failing_{false};
};

// The fields of a combined-format line.
struct TLogEntry {
  std::string_view Client, Method, Target, Version, Referer, Agent;
  std::time_t Started = 0;
  unsigned Status = 0;
  uint64_t Bytes = 0;
};
std::string FormatLogLine(const TLogEntry& e);

struct TWorker {
  std::thread Thread;
  std::atomic<int64_t> Deadline{0};  // steady-clock ns while a page runs, else 0
  std::atomic<TTessera*> Engine{nullptr};
  // The job being run, under Mutex, so a loop whose client left stops this page and
  // never the next one.
  std::mutex Mutex;
  TPageJob* Current = nullptr;
  TtssWorkerExtension* Extension = nullptr;  // the host's, with WorkerSetup
};

// Bounded multi-producer multi-consumer queue of pointers (sequence-numbered cells), so
// handing a request to a worker takes no lock. Capacity is a power of two.
template <class T>
class TJobQueue {
 public:
  explicit TJobQueue(size_t minCapacity) {
    size_t cap = 2;
    while (cap < minCapacity) cap <<= 1;
    mask_ = cap - 1;
    cells_ = std::make_unique<TCell[]>(cap);
    for (size_t i = 0; i < cap; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  bool Push(T v) {
    size_t pos = enq_.load(std::memory_order_relaxed);
    TCell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      intptr_t diff = intptr_t(seq) - intptr_t(pos);
      if (diff == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
    cell->data = v;
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }
  bool Pop(T& v) {
    size_t pos = deq_.load(std::memory_order_relaxed);
    TCell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      intptr_t diff = intptr_t(seq) - intptr_t(pos + 1);
      if (diff == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
    v = cell->data;
    cell->seq.store(pos + mask_ + 1, std::memory_order_release);
    return true;
  }

 private:
  struct TCell {
    std::atomic<size_t> seq{0};
    T data{};
  };
  std::unique_ptr<TCell[]> cells_;
  size_t mask_ = 0;
  alignas(64) std::atomic<size_t> enq_{0};
  alignas(64) std::atomic<size_t> deq_{0};
};

struct TtssHttpServer::TImpl {
  TtssServerOptions opt;
  std::string realRoot;
  std::atomic<uint16_t> port{0};
  TFieldLimits limits;
  THeadLimits headLimits;
  TAccessLog accessLog;
  TAccessLog errorLog;  // a line per failed page
  ssl_ctx_st* tls = nullptr;  // with a certificate: every connection speaks TLS
  std::atomic<uint32_t> incidents{0};

  std::vector<TLoopPtr> loops;
  std::atomic<unsigned> openConnections{0};
  unsigned hardConnectionLimit = 0;

  std::unique_ptr<TJobQueue<TPageJob*>> queue;
  std::counting_semaphore<> jobs{0};
  std::vector<std::unique_ptr<TWorker>> workers;
  std::atomic<bool> workersStop{false};
  std::atomic<int> started{0};
  std::atomic<bool> stopping{false};

  std::thread watchdog;
  std::mutex watchMutex;
  std::condition_variable watchCv;
  bool watchStop = false;
  bool shutDown = false;

  // Malformed requests since the last summary line.
  std::atomic<uint64_t> clientErrors{0};

  explicit TImpl(TtssServerOptions o) : opt(std::move(o)) {}
  ~TImpl();

  void Warn(const std::string& msg) const;
  void Report(const std::string& msg) const;  // for the operator even with --quiet
  void ClientError(std::string_view client, unsigned status, std::string_view reason);
  void ClientErrorSummary();
  bool IsPage(std::string_view file) const;
  bool IsHidden(std::string_view decodedPath, std::string_view file) const;
  // The trusted proxies in the text form the loops give peers' addresses in.
  std::vector<std::string> trusted;
  bool IsTrusted(std::string_view address) const;
  // Client address and scheme of a request from a trusted proxy, from its headers.
  void ApplyForwarded(TWebRequest& rq) const;

  // Event loops (tssHttpEventLoop.cpp).
  void StartLoops(const void* addr, unsigned addrLen, unsigned count);
  void RunLoops();
  void StopLoops();
  // Workers and watchdog (tssHttpWorkers.cpp).
  void StartWorkers(int n);
  void StopWorkers();
  void Submit(TPageJob* job);  // false: the queue is full
  void WorkerMain(TWorker* self);
  void RunPage(TPageJob* job, TWorker* self, TtssPageProducer& producer, TTessera& engine, TFieldLimits& limits);
  void WatchdogMain();
  // Logs a failed page under a new incident number; with --errors brief its answer
  // becomes the plain page that shows only that number.
  void PageFailed(const TPageJob& job, TtssServeResult& result);
  // A loop's client left while its page ran.
  static void StopAbandoned(TPageJob* job);
};

// Loop side of a finished page (tssHttpEventLoop.cpp).
void PageDone(TPageJob* job);

// Static files (tssHttpStatic.cpp): opens file and fills what to send. fd < 0 with the
// answer set (404 or 304) when there is no file body to send.
struct TStaticFile {
  int Fd = -1;
  uint64_t Size = 0;
  std::string ContentType;
  std::string LastModified;
};
unsigned OpenStatic(const std::string& file, std::string_view ifModifiedSince, TStaticFile& out);
const char* ContentTypeOf(std::string_view file);

}  // namespace tss
