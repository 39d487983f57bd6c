// tssHttpServer.cpp - the page server on libmicrohttpd.
// A few event-loop threads accept, read requests, serve static files and refusals, and
// hand each page request (suspended) to a fixed pool of workers through a lock-free
// queue; a worker runs the page in its own web module and resumes the connection with
// the finished response. A watchdog stops pages that run past the script timeout.
#include "tssHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <thread>
#include <utility>

#include <microhttpd.h>

#include "tssHttpRequestParse.h"
#include "tssIsapiLib.h"
#include "tssPageProducer.h"
#include "tssWebBroker.h"

namespace tss {

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kTooLargePage = "<html><body><p>Request Entity Too Large</p></body></html>";
constexpr std::string_view kTooManyConnections =
    "<html><body><p>Service Unavailable: too many connections</p></body></html>";
// Bytes of a body past the limit that are read and dropped before the connection is cut.
constexpr uint64_t kDiscardLimit = uint64_t(1) << 20;
constexpr uint64_t kBodyReserve = 64 * 1024;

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

// What a request gets once its body is in. Answers are queued only then: one queued
// while the body is still due makes the server close the connection afterwards.
enum class TReqKind : uint8_t { rkNew, rkPage, rkStatic, rkRefusal, rkAnswered };

// One request from its first byte to the completion callback. Its connection's event
// loop owns it, except between the hand-over to a worker and the resume, when only the
// worker does.
struct TRequestCtx {
  MHD_Connection* conn = nullptr;
  std::string rawUri;
  std::string rawPath, query, decodedPath, file;
  std::string method, version;
  std::string body;
  uint64_t bodySeen = 0;
  std::time_t started = 0;
  TReqKind kind = TReqKind::rkNew;
  bool dispatched = false;
  std::atomic<bool> ready{false};
  // Filled in by the worker.
  unsigned status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string result;
  // For the access log.
  unsigned logStatus = 0;
  uint64_t logBytes = 0;
  TWebRequest request;
  TWebResponse response;
};

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

const char* ContentTypeOf(std::string_view file) {
  struct TType {
    const char* ext;
    const char* type;
  };
  static constexpr TType kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},             {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"},
  };
  for (const TType& t : kTypes)
    if (EndsWithNoCase(file, t.ext)) return t.type;
  return "application/octet-stream";
}

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A value must not end the header line or start another one.
bool ValidHeaderValue(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// "404" or "404 Not Found"; 0 when it is neither.
unsigned ParseStatus(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.size() < 3) return 0;
  unsigned v = 0;
  for (int i = 0; i < 3; ++i) {
    if (s[size_t(i)] < '0' || s[size_t(i)] > '9') return 0;
    v = v * 10 + unsigned(s[size_t(i)] - '0');
  }
  if (s.size() > 3 && s[3] != ' ') return 0;
  return v >= 100 && v <= 599 ? v : 0;
}

std::string ErrorPage(std::string_view message) {
  std::string page = "<html><body><p>";
  page += HtmlEscape(message);
  page += "</p></body></html>";
  return page;
}

void FreeString(void* cls) { delete static_cast<std::string*>(cls); }

// Characters of client data that may not reach a log line raw.
void AppendLogSafe(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

std::string LogTime(std::time_t t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm lt{};
  localtime_r(&t, &lt);
  long off = lt.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", lt.tm_mday, kMonths[lt.tm_mon],
                lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, sign, off / 60, off % 60);
  return buf;
}

// An HTTP date (RFC 1123 form) as Unix seconds; -1 when it does not parse.
int64_t ParseHttpDate(const char* s) {
  std::tm t{};
  const char* end = strptime(s, "%a, %d %b %Y %H:%M:%S GMT", &t);
  if (!end || *end) return -1;
  return int64_t(timegm(&t));
}

std::string ClientAddress(MHD_Connection* conn, std::string* port) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return std::string();
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (port) *port = std::to_string(ntohs(in->sin_port));
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    if (port) *port = std::to_string(ntohs(in6->sin6_port));
  }
  return buf;
}

}  // namespace

TtssWorkerExtension::~TtssWorkerExtension() = default;
std::string TtssWorkerExtension::TakeUnavailable(std::string&) { return {}; }

struct TtssHttpServer::TImpl {
  struct TWorker {
    std::thread thread;
    std::atomic<int64_t> deadline{0};  // steady-clock ns while a page runs, else 0
    std::atomic<TTessera*> engine{nullptr};
    TtssRedisSessions* sessions = nullptr;  // the worker's own store, with --sessions redis
    TtssWorkerExtension* extension = nullptr;  // the host's, with WorkerSetup
  };

  TtssServerOptions opt;
  std::string realRoot;
  // One daemon per event loop, all on the same port (SO_REUSEPORT): the kernel hands each
  // new connection to one of them. Loops sharing one listening socket all woke for every
  // connection and raced to accept it, which made connection-per-request traffic slower
  // the more loops there were.
  std::vector<MHD_Daemon*> daemons;
  // Set once the socket is bound; the workers are running by then and read it per request.
  std::atomic<uint16_t> port{0};
  // Lines go out with one write each on an O_APPEND descriptor: the event-loop threads
  // log side by side without a lock, and no line is split or buffered at a crash.
  int accessLog = -1;
  bool ownLog = false;
  unsigned eventThreads = 1;
  TFieldLimits limits;

  // Open connections, for the deadline of request heads and the refusal above
  // --max-connections. A slot is claimed when a connection opens and freed when it
  // closes, with atomics only: the watchdog reads it and may shut the socket down, and
  // the state keeps that from racing with the close (a socket number reused by a new
  // connection is never shot at).
  struct TConnSlot {
    enum : int { kFree, kClaiming, kArmed, kShooting };
    std::atomic<int> state{kFree};
    int fd = -1;
    // Steady-clock ns since when the connection owes a complete request head (it opened,
    // or its last answer went out); 0 while a request is being read or answered.
    std::atomic<int64_t> headSince{0};
    bool over = false;  // opened above the limit: its request is refused
  };
  std::unique_ptr<TConnSlot[]> slots;
  size_t slotCount = 0;
  std::atomic<size_t> slotHint{0};
  std::atomic<unsigned> openConnections{0};

  std::unique_ptr<TJobQueue<TRequestCtx*>> queue;
  std::counting_semaphore<> jobs{0};
  std::vector<std::unique_ptr<TWorker>> workers;
  std::atomic<bool> stopping{false};
  std::atomic<int> inFlight{0};    // requests begun and not completed
  std::atomic<int> suspended{0};   // requests handed to a worker and not yet resumed
  std::atomic<int> started{0};     // workers ready
  std::thread watchdog;
  std::mutex watchMutex;
  std::condition_variable watchCv;
  bool watchStop = false;
  bool shutDown = false;

  explicit TImpl(TtssServerOptions o) : opt(std::move(o)) {}

  void Warn(const std::string& msg) const {
    if (opt.Quiet) return;
    std::string line = "tss serve: " + msg + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  bool IsPage(std::string_view file) const {
    for (const std::string& e : opt.Extensions)
      if (EndsWithNoCase(file, e)) return true;
    return false;
  }

  // -- event loop --------------------------------------------------------------------

  // Remembers a refusal to answer when the request is complete.
  MHD_Result Refuse(TRequestCtx* c, unsigned status, std::string_view text, const char* header = nullptr,
                    std::string value = {}) {
    c->kind = TReqKind::rkRefusal;
    c->status = status;
    c->result.assign(text);
    if (header) c->headers.emplace_back(header, std::move(value));
    return MHD_YES;
  }

  MHD_Result QueueText(TRequestCtx* c, unsigned status, std::string_view text,
                       const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto* owned = new std::string(text);
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(owned->size(), owned->data(),
                                                                             FreeString, owned);
    if (!r) {
      delete owned;
      return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kHtmlType);
    for (const auto& [name, value] : extra) MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_Result res = MHD_queue_response(c->conn, status, r);
    MHD_destroy_response(r);
    c->kind = TReqKind::rkAnswered;
    c->logStatus = status;
    c->logBytes = c->method == "HEAD" ? 0 : text.size();
    return res;
  }

  MHD_Result ServeStatic(TRequestCtx* c) {
    int fd = ::open(c->file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return QueueText(c, 404, "<html><body><p>Not Found</p></body></html>");
    }
    const std::string lastModified = HttpDateUnix(int64_t(st.st_mtime));
    const char* ims = MHD_lookup_connection_value(c->conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_MODIFIED_SINCE);
    if (ims) {
      int64_t since = ParseHttpDate(ims);
      if (since >= 0 && int64_t(st.st_mtime) <= since) {
        ::close(fd);
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED, lastModified.c_str());
        MHD_Result res = MHD_queue_response(c->conn, MHD_HTTP_NOT_MODIFIED, r);
        MHD_destroy_response(r);
        c->kind = TReqKind::rkAnswered;
        c->logStatus = MHD_HTTP_NOT_MODIFIED;
        return res;
      }
    }
    // The kernel copies the file to the socket; MHD closes fd with the response.
    MHD_Response* r = MHD_create_response_from_fd64(uint64_t(st.st_size), fd);
    if (!r) {
      ::close(fd);
      return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, ContentTypeOf(c->file));
    MHD_add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED, lastModified.c_str());
    MHD_Result res = MHD_queue_response(c->conn, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    c->kind = TReqKind::rkAnswered;
    c->logStatus = MHD_HTTP_OK;
    c->logBytes = c->method == "HEAD" ? 0 : uint64_t(st.st_size);
    return res;
  }

  // The first call of a request: its headers are in. Maps the URL and answers what
  // needs no page run at once.
  MHD_Result Begin(TRequestCtx* c, const char* method, const char* version) {
    c->method = method;
    c->version = version;
    size_t q = c->rawUri.find('?');
    c->rawPath = c->rawUri.substr(0, q);
    if (q != std::string::npos) c->query = c->rawUri.substr(q + 1);
    switch (DecodeUrlPath(c->rawPath, c->decodedPath)) {
      case TUrlPathStatus::upBadRequest:
        return Refuse(c, 400, "<html><body><p>Bad Request</p></body></html>");
      case TUrlPathStatus::upRefused:
        return Refuse(c, 404, "<html><body><p>Not Found</p></body></html>");
      case TUrlPathStatus::upOK:
        break;
    }
    TFileMapping m = MapUrlPathToFile(realRoot, c->decodedPath);
    if (m.Status == TFileMapStatus::fmNotFound)
      return Refuse(c, 404, "<html><body><p>Not Found</p></body></html>");
    if (m.Status == TFileMapStatus::fmRedirect) {
      std::string location = PercentEncodePath(c->decodedPath) + "/";
      // The query goes along only when it is plain printable text.
      bool plain = true;
      for (unsigned char ch : c->query)
        if (ch <= 0x20 || ch >= 0x7F) plain = false;
      if (!c->query.empty() && plain) location += "?" + c->query;
      return Refuse(c, 301, "<html><body><p>Moved Permanently</p></body></html>", MHD_HTTP_HEADER_LOCATION,
                    std::move(location));
    }
    c->file = std::move(m.File);
    const bool get = c->method == "GET", head = c->method == "HEAD", post = c->method == "POST";
    if (!IsPage(c->file)) {
      if (!get && !head)
        return Refuse(c, 405, "<html><body><p>Method Not Allowed</p></body></html>", MHD_HTTP_HEADER_ALLOW,
                      "GET, HEAD");
      c->kind = TReqKind::rkStatic;
      return MHD_YES;
    }
    if (!get && !head && !post)
      return Refuse(c, 405, "<html><body><p>Method Not Allowed</p></body></html>", MHD_HTTP_HEADER_ALLOW,
                    "GET, HEAD, POST");
    if (const char* cl = MHD_lookup_connection_value(c->conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      uint64_t n = 0;
      bool over = false;
      for (const char* p = cl; *p >= '0' && *p <= '9'; ++p) {
        if (n > opt.MaxBody) { over = true; break; }
        n = n * 10 + uint64_t(*p - '0');
      }
      if (over || n > opt.MaxBody) return TooLarge(c);
      // The announced length is the client's word: reserve only a little of it up front.
      c->body.reserve(size_t(n < kBodyReserve ? n : kBodyReserve));
    }
    c->kind = TReqKind::rkPage;
    return MHD_YES;
  }

  MHD_Result TooLarge(TRequestCtx* c) {
    return QueueText(c, 413, kTooLargePage);
  }

  // The whole request is in: collect what the worker needs from the connection, then
  // suspend it and hand it over.
  MHD_Result Dispatch(TRequestCtx* c) {
    TWebRequest& rq = c->request;
    MHD_get_connection_values_n(
        c->conn, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, size_t keyLen, const char* value, size_t valueLen) {
          static_cast<TFieldList*>(cls)->Add(std::string(key, keyLen),
                                             value ? std::string(value, valueLen) : std::string());
          return MHD_YES;
        },
        &rq.Headers);
    rq.RemoteAddr = ClientAddress(c->conn, &rq.RemotePort);
    rq.RemoteHost = rq.RemoteAddr;
    c->dispatched = true;
    suspended.fetch_add(1, std::memory_order_relaxed);
    MHD_suspend_connection(c->conn);
    if (!queue->Push(c)) {
      // More requests than the queue holds cannot happen within the connection limit;
      // answer rather than lose one if it ever does.
      c->status = 503;
      c->contentType = kHtmlType;
      c->result = ErrorPage("Service Unavailable");
      c->ready.store(true, std::memory_order_release);
      MHD_resume_connection(c->conn);
      suspended.fetch_sub(1, std::memory_order_release);
      return MHD_YES;
    }
    jobs.release();
    return MHD_YES;
  }

  MHD_Result Answer(TRequestCtx* c) {
    auto* owned = new std::string(std::move(c->result));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(owned->size(), owned->data(),
                                                                             FreeString, owned);
    if (!r) {
      delete owned;
      return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, c->contentType.c_str());
    for (const auto& [name, value] : c->headers)
      if (MHD_add_response_header(r, name.c_str(), value.c_str()) != MHD_YES)
        Warn("response header refused: " + name);
    MHD_Result res = MHD_queue_response(c->conn, c->status, r);
    MHD_destroy_response(r);
    c->kind = TReqKind::rkAnswered;
    c->logStatus = c->status;
    c->logBytes = c->method == "HEAD" ? 0 : owned->size();
    return res;
  }

  MHD_Result Handle(TRequestCtx* c, const char* method, const char* version, const char* upload,
                    size_t* uploadSize) {
    if (c->kind == TReqKind::rkNew) {
      TConnSlot* slot = SlotOf(c->conn);
      if (slot) slot->headSince.store(0, std::memory_order_relaxed);
      if (slot && slot->over) {
        c->method = method;
        c->version = version;
        return Refuse(c, 503, kTooManyConnections, MHD_HTTP_HEADER_CONNECTION, "close");
      }
      return Begin(c, method, version);
    }
    if (c->kind == TReqKind::rkAnswered) {
      *uploadSize = 0;  // the rest of a refused body is read and dropped
      return MHD_YES;
    }
    if (c->dispatched) {
      if (c->ready.load(std::memory_order_acquire)) return Answer(c);
      return MHD_YES;
    }
    if (*uploadSize) {
      // Counted for every request, so no body passes the limit unseen; kept for pages only.
      c->bodySeen += *uploadSize;
      if (c->bodySeen > opt.MaxBody) {
        *uploadSize = 0;
        // A response cannot be queued while a body is being read; the refusal goes out
        // once the body is over. A client that keeps sending far past the limit is cut off.
        if (c->kind == TReqKind::rkPage) {
          c->body.clear();
          c->body.shrink_to_fit();
          return Refuse(c, 413, kTooLargePage);
        }
        return c->bodySeen - opt.MaxBody > kDiscardLimit ? MHD_NO : MHD_YES;
      }
      if (c->kind == TReqKind::rkPage) c->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    switch (c->kind) {
      case TReqKind::rkStatic: return ServeStatic(c);
      case TReqKind::rkRefusal: return QueueText(c, c->status, c->result, c->headers);
      default: return Dispatch(c);
    }
  }

  void Completed(TRequestCtx* c) {
    if (accessLog >= 0) {
      std::string line;
      line.reserve(256);
      line += c->request.RemoteAddr.empty() ? ClientAddress(c->conn, nullptr) : c->request.RemoteAddr;
      line += " - - [";
      line += LogTime(c->started);
      line += "] \"";
      AppendLogSafe(line, c->method);
      line += ' ';
      AppendLogSafe(line, c->rawUri);
      line += ' ';
      AppendLogSafe(line, c->version);
      line += "\" ";
      line += c->logStatus ? std::to_string(c->logStatus) : std::string("-");
      line += ' ';
      line += c->logBytes ? std::to_string(c->logBytes) : std::string("-");
      const char* ref = MHD_lookup_connection_value(c->conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_REFERER);
      const char* ua = MHD_lookup_connection_value(c->conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_USER_AGENT);
      line += " \"";
      if (ref) AppendLogSafe(line, ref); else line += '-';
      line += "\" \"";
      if (ua) AppendLogSafe(line, ua); else line += '-';
      line += "\"\n";
      ssize_t n = ::write(accessLog, line.data(), line.size());
      (void)n;
    }
    if (TConnSlot* slot = SlotOf(c->conn)) slot->headSince.store(NowNs(), std::memory_order_relaxed);
    delete c;
    inFlight.fetch_sub(1, std::memory_order_release);
  }

  // -- workers -----------------------------------------------------------------------

  void WorkerMain(TWorker* self) {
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
    self->extension = extension.get();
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
      self->sessions = sessions.get();
    }
    self->engine.store(&engine, std::memory_order_release);
    started.fetch_add(1, std::memory_order_release);
    for (;;) {
      jobs.acquire();
      // A token means one request was queued, but with several event loops pushing, the
      // cell at the head may still be half written by another: wait for it rather than
      // drop the token, or a request would sit in the queue with no worker coming.
      // Only the tokens of the shutdown come without a request.
      TRequestCtx* c = nullptr;
      bool got;
      while (!(got = queue->Pop(c)) && !stopping.load(std::memory_order_acquire)) std::this_thread::yield();
      if (!got) break;
      RunPage(c, self, module, engine, producer);
    }
  }

  void RunPage(TRequestCtx* c, TWorker* self, TWebModule& module, TTessera& engine, TtssPageProducer& producer) {
    TWebRequest& rq = c->request;
    rq.Method = c->method;
    rq.ProtocolVersion = c->version;
    rq.URL = std::move(c->rawPath);
    rq.PathInfo = std::move(c->decodedPath);
    rq.Query = std::move(c->query);
    rq.PathTranslated = c->file;
    rq.ServerProtocol = c->version;
    rq.ServerPort = std::to_string(port.load(std::memory_order_relaxed));
    rq.Https = "off";
    std::string host = rq.GetFieldByName("Host");
    if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    rq.ServerName = host.empty() ? opt.ListenAddress : host;
    bool fieldsOk = ParseUrlEncoded(rq.Query, rq.QueryFields, limits);
    fieldsOk = ParseBodyFields(c->body, rq.GetFieldByName("Content-Type"), rq.ContentFields, limits) && fieldsOk;
    for (const TFieldList::TEntry& h : rq.Headers.Entries())
      if (SameText(h.Name, "Cookie")) fieldsOk = ParseCookieHeader(h.Value, rq.CookieFields, limits) && fieldsOk;
    rq.Content = std::move(c->body);

    if (!fieldsOk) {
      c->status = 400;
      c->contentType = kHtmlType;
      c->result = ErrorPage("Malformed request fields");
    } else {
      module.Request = &rq;
      module.Response = &c->response;
      const size_t slash = c->file.find_last_of('/');
      engine.SetIncludePath(slash == std::string::npos ? std::string(".") : c->file.substr(0, slash));
      self->deadline.store(NowNs() + int64_t(opt.ScriptTimeoutSeconds * 1e9), std::memory_order_release);
      std::string page = producer.Content();
      self->deadline.store(0, std::memory_order_release);
      module.Request = nullptr;
      module.Response = nullptr;
      if (self->sessions && self->sessions->TakeUnavailable()) {
        // The page never ran; what Redis said stays in the server's log, not the page.
        Warn(self->sessions->LastError());
        c->status = 503;
        c->contentType = kHtmlType;
        c->headers.emplace_back("Retry-After", "1");
        c->result = ErrorPage("Session store unavailable");
      } else if (std::string log, text = self->extension ? self->extension->TakeUnavailable(log) : std::string();
                 !text.empty()) {
        Warn(log);
        c->status = 503;
        c->contentType = kHtmlType;
        c->headers.emplace_back("Retry-After", "1");
        c->result = ErrorPage(text);
      } else {
        Compose(c, producer.Outcome(), std::move(page));
      }
    }
    c->ready.store(true, std::memory_order_release);
    // The event loop may complete and free c at once: nothing touches it after this. The
    // loop may also find the client gone and complete the request without asking for the
    // answer, so the count of suspended requests drops here, not when the answer is queued.
    MHD_resume_connection(c->conn);
    suspended.fetch_sub(1, std::memory_order_release);
  }

  // Status, headers and body of a page's response from what the script left in the
  // response object.
  void Compose(TRequestCtx* c, TtssPageOutcome outcome, std::string page) {
    c->contentType = kHtmlType;
    if (outcome != TtssPageOutcome::poOK) {
      c->status = outcome == TtssPageOutcome::poFileError ? 404 : 500;
      c->result = std::move(page);
      return;
    }
    TWebResponse& rs = c->response;
    unsigned status = rs.StatusCode >= 100 && rs.StatusCode <= 599 ? unsigned(rs.StatusCode) : 200;
    if (!rs.ContentType.empty()) c->contentType = rs.ContentType;
    const char* refusal = nullptr;
    for (const TFieldList::TEntry& h : rs.CustomHeaders.Entries()) {
      if (!ValidHeaderName(h.Name) || !ValidHeaderValue(h.Value)) {
        refusal = "Invalid response header";
        break;
      }
      if (SameText(h.Name, "Content-Type")) {
        c->contentType = h.Value;
      } else if (SameText(h.Name, "Status")) {
        status = ParseStatus(h.Value);
        if (!status) {
          refusal = "Invalid response status";
          break;
        }
      } else if (SameText(h.Name, "Content-Length") || SameText(h.Name, "Transfer-Encoding") ||
                 SameText(h.Name, "Connection") || SameText(h.Name, "Date")) {
        Warn("page header left to the server: " + h.Name);
      } else {
        c->headers.emplace_back(h.Name, h.Value);
      }
    }
    if (!refusal && !ValidHeaderValue(c->contentType)) refusal = "Invalid response header";
    if (!refusal) {
      for (const TCookie& ck : rs.Cookies) {
        std::string text = ck.SetCookieText();
        if (!ValidHeaderName(ck.Name) || !ValidHeaderValue(text)) {
          refusal = "Invalid response cookie";
          break;
        }
        c->headers.emplace_back("Set-Cookie", std::move(text));
      }
    }
    if (refusal) {
      Warn(std::string(refusal) + " from " + c->file);
      c->headers.clear();
      c->contentType = kHtmlType;
      c->status = 500;
      c->result = ErrorPage(refusal);
      return;
    }
    c->status = status;
    c->result = std::move(page);
  }

  void ConnectionOpened(MHD_Connection* conn, void** socketContext) {
    *socketContext = nullptr;
    const bool over = openConnections.fetch_add(1, std::memory_order_relaxed) >= opt.MaxConnections;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info || slotCount == 0) return;
    const size_t start = slotHint.fetch_add(1, std::memory_order_relaxed);
    for (size_t k = 0; k < slotCount; ++k) {
      TConnSlot& slot = slots[(start + k) % slotCount];
      int expected = TConnSlot::kFree;
      if (!slot.state.compare_exchange_strong(expected, TConnSlot::kClaiming, std::memory_order_acquire)) continue;
      slot.fd = info->connect_fd;
      slot.over = over;
      slot.headSince.store(NowNs(), std::memory_order_relaxed);
      slot.state.store(TConnSlot::kArmed, std::memory_order_release);
      *socketContext = &slot;
      return;
    }
  }

  void ConnectionClosed(void** socketContext) {
    openConnections.fetch_sub(1, std::memory_order_relaxed);
    auto* slot = static_cast<TConnSlot*>(*socketContext);
    if (!slot) return;
    *socketContext = nullptr;
    // The socket closes after this returns: wait out a watchdog that is shutting it down.
    for (;;) {
      int expected = TConnSlot::kArmed;
      if (slot->state.compare_exchange_weak(expected, TConnSlot::kClaiming, std::memory_order_acquire)) break;
      std::this_thread::yield();
    }
    slot->fd = -1;
    slot->headSince.store(0, std::memory_order_relaxed);
    slot->state.store(TConnSlot::kFree, std::memory_order_release);
  }

  static TConnSlot* SlotOf(MHD_Connection* conn) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<TConnSlot*>(info->socket_context) : nullptr;
  }

  // A client that trickles its request head keeps resetting the idle timeout; the head
  // as a whole must arrive within the connection timeout. Its socket is shut down, which
  // the connection's event loop then sees as the client gone.
  void CloseSlowHeads(int64_t now) {
    if (opt.ConnectionTimeoutSeconds == 0) return;
    const int64_t limit = int64_t(opt.ConnectionTimeoutSeconds) * 1000000000;
    for (size_t i = 0; i < slotCount; ++i) {
      TConnSlot& slot = slots[i];
      if (slot.state.load(std::memory_order_relaxed) != TConnSlot::kArmed) continue;
      const int64_t since = slot.headSince.load(std::memory_order_relaxed);
      if (since == 0 || now - since < limit) continue;
      int expected = TConnSlot::kArmed;
      if (!slot.state.compare_exchange_strong(expected, TConnSlot::kShooting, std::memory_order_acquire)) continue;
      if (slot.headSince.load(std::memory_order_relaxed) == since) ::shutdown(slot.fd, SHUT_RDWR);
      slot.state.store(TConnSlot::kArmed, std::memory_order_release);
    }
  }

  void WatchdogMain() {
    const auto timeout = std::chrono::duration<double>(opt.ScriptTimeoutSeconds);
    auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 20);
    if (tick < std::chrono::milliseconds(5)) tick = std::chrono::milliseconds(5);
    if (tick > std::chrono::milliseconds(100)) tick = std::chrono::milliseconds(100);
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!watchStop) {
      watchCv.wait_for(lock, tick);
      const int64_t now = NowNs();
      CloseSlowHeads(now);
      for (auto& w : workers) {
        int64_t d = w->deadline.load(std::memory_order_acquire);
        // Stop again on every tick until the page is over, so a stop request that lands
        // while the run is still starting up is not the only one.
        if (d && now >= d)
          if (TTessera* e = w->engine.load(std::memory_order_acquire)) e->Stop();
      }
    }
  }
};

namespace {

void* UriLog(void* cls, const char* uri, MHD_Connection* conn) {
  auto* impl = static_cast<TtssHttpServer::TImpl*>(cls);
  auto* c = new TRequestCtx;
  c->conn = conn;
  c->rawUri = uri ? uri : "";
  c->started = std::time(nullptr);
  impl->inFlight.fetch_add(1, std::memory_order_relaxed);
  return c;
}

MHD_Result Access(void* cls, MHD_Connection* conn, const char*, const char* method, const char* version,
                  const char* upload, size_t* uploadSize, void** conCls) {
  auto* impl = static_cast<TtssHttpServer::TImpl*>(cls);
  auto* c = static_cast<TRequestCtx*>(*conCls);
  if (!c) {
    c = static_cast<TRequestCtx*>(UriLog(cls, "", conn));
    *conCls = c;
  }
  return impl->Handle(c, method, version, upload, uploadSize);
}

void ConnectionNotice(void* cls, MHD_Connection* conn, void** socketContext, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<TtssHttpServer::TImpl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) impl->ConnectionOpened(conn, socketContext);
  else impl->ConnectionClosed(socketContext);
}

void Completed(void* cls, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
  auto* c = static_cast<TRequestCtx*>(*conCls);
  if (!c) return;
  *conCls = nullptr;
  static_cast<TtssHttpServer::TImpl*>(cls)->Completed(c);
}

// Mostly clients that misbehave or leave; --quiet silences them with the other warnings.
void MhdLog(void* cls, const char* fmt, va_list ap) {
  if (static_cast<TtssHttpServer::TImpl*>(cls)->opt.Quiet) return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string line = std::string("tss serve: ") + buf;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

TtssHttpServer::TtssHttpServer(TtssServerOptions options) : impl_(std::make_unique<TImpl>(std::move(options))) {}

TtssHttpServer::~TtssHttpServer() { Shutdown(); }

uint16_t TtssHttpServer::Port() const { return impl_->port.load(std::memory_order_relaxed); }

void TtssHttpServer::Start() {
  TImpl& s = *impl_;
  char buf[PATH_MAX];
  struct stat st {};
  if (!::realpath(s.opt.Root.c_str(), buf) || ::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
    throw Exception("root is not a directory: " + s.opt.Root);
  s.realRoot = buf;
  if (s.opt.SessionSlots < 1 || s.opt.SessionSlots > 999) throw Exception("session slots must be 1..999");
  SetSessionSlots(s.opt.SessionSlots);

  sockaddr_storage addr{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, s.opt.ListenAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(s.opt.Port);
  } else if (inet_pton(AF_INET6, s.opt.ListenAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(s.opt.Port);
    flags |= MHD_USE_IPv6;
  } else {
    throw Exception("not an IP address: " + s.opt.ListenAddress);
  }

  if (s.opt.AccessLog == "-") {
    s.accessLog = STDOUT_FILENO;
  } else if (!s.opt.AccessLog.empty()) {
    s.accessLog = ::open(s.opt.AccessLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (s.accessLog < 0) throw Exception("cannot open the access log " + s.opt.AccessLog + ": " + std::strerror(errno));
    s.ownLog = true;
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int n = s.opt.Workers > 0 ? s.opt.Workers : int(cores);
  // Event loops only move bytes and serve files, but every page costs its loop a suspend,
  // a resume and a wake-up: with short pages the loops, not the workers, were the limit
  // at a quarter of the cores (keep-alive rates doubled at a half). More than eight
  // gain nothing and spread accepts of new connections thinner.
  s.eventThreads = std::clamp(cores / 2, 1u, 8u);
  s.queue = std::make_unique<TJobQueue<TRequestCtx*>>(size_t(s.opt.MaxConnections) + 16);
  for (int i = 0; i < n; ++i) s.workers.push_back(std::make_unique<TImpl::TWorker>());
  for (auto& w : s.workers) w->thread = std::thread([&s, wp = w.get()] { s.WorkerMain(wp); });
  // Connections above the limit are still taken, up to a margin, so that they get a
  // prompt 503 instead of waiting unanswered in the listen queue.
  const unsigned mhdLimit = s.opt.MaxConnections + std::max(64u, s.opt.MaxConnections / 4);
  // Each loop may take up to the limit: the kernel does not spread connections evenly.
  s.slotCount = size_t(mhdLimit) * s.eventThreads;
  s.slots = std::make_unique<TImpl::TConnSlot[]>(s.slotCount);
  s.watchdog = std::thread([&s] { s.WatchdogMain(); });

  // With SO_REUSEPORT a second server on a taken port would share it instead of failing:
  // a plain bind first says whether the port is free.
  if (s.opt.Port != 0) {
    const int probe = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    bool free = probe >= 0 && ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                ::bind(probe, reinterpret_cast<sockaddr*>(&addr),
                       addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) == 0;
    if (probe >= 0) ::close(probe);
    if (!free) {
      Shutdown();
      throw Exception("cannot listen on " + s.opt.ListenAddress + ":" + std::to_string(s.opt.Port));
    }
  }
  for (unsigned i = 0; i < s.eventThreads; ++i) {
    MHD_Daemon* d = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Access, &s,
        MHD_OPTION_EXTERNAL_LOGGER, &MhdLog, &s,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        MHD_OPTION_CONNECTION_LIMIT, mhdLimit,
        MHD_OPTION_NOTIFY_CONNECTION, &ConnectionNotice, &s,
        MHD_OPTION_CONNECTION_TIMEOUT, s.opt.ConnectionTimeoutSeconds,
        MHD_OPTION_URI_LOG_CALLBACK, &UriLog, &s,
        MHD_OPTION_NOTIFY_COMPLETED, &Completed, &s,
        MHD_OPTION_END);
    if (!d) {
      Shutdown();
      throw Exception("cannot listen on " + s.opt.ListenAddress + ":" + std::to_string(s.opt.Port));
    }
    s.daemons.push_back(d);
    if (i == 0) {
      // Port 0: the others join the port the first one was given.
      const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
      const uint16_t bound = info ? info->port : s.opt.Port;
      s.port.store(bound, std::memory_order_relaxed);
      if (addr.ss_family == AF_INET) v4->sin_port = htons(bound);
      else v6->sin6_port = htons(bound);
    }
  }
  // Pages are served only once every worker has its engine.
  while (s.started.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TtssHttpServer::Shutdown() {
  TImpl& s = *impl_;
  if (s.shutDown) return;
  s.shutDown = true;
  if (!s.daemons.empty()) {
    std::vector<MHD_socket> listening;
    for (MHD_Daemon* d : s.daemons) listening.push_back(MHD_quiesce_daemon(d));
    // Requests in progress finish; pages past the timeout are stopped by the watchdog.
    const auto grace = std::chrono::duration<double>(s.opt.ScriptTimeoutSeconds + 5);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(grace);
    while (s.inFlight.load(std::memory_order_acquire) > 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A suspended connection must be resumed and answered before the loop stops.
    while (s.suspended.load(std::memory_order_acquire) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (MHD_Daemon* d : s.daemons) MHD_stop_daemon(d);
    s.daemons.clear();
    for (MHD_socket l : listening)
      if (l != MHD_INVALID_SOCKET) ::close(l);
  }
  {
    std::lock_guard<std::mutex> lock(s.watchMutex);
    s.watchStop = true;
  }
  s.watchCv.notify_all();
  if (s.watchdog.joinable()) s.watchdog.join();
  s.stopping.store(true, std::memory_order_release);
  s.jobs.release(std::ptrdiff_t(s.workers.size()));
  for (auto& w : s.workers)
    if (w->thread.joinable()) w->thread.join();
  if (s.accessLog >= 0) {
    if (s.ownLog) ::close(s.accessLog);
    s.accessLog = -1;
  }
}

}  // namespace tss
