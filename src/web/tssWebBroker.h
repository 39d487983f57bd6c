// tssWebBroker.h - the small web framework the web library and the page producer work
// against: a request, a response with its cookies, the web module that carries the
// current pair, a content producer base, and the byte streams a producer reads pages
// from. An HTTP server fills these in (see tssHttpServer); a test builds them by hand.
// It holds no server code and knows nothing of sockets.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tessera/tessera.h>

#include "tssWebExport.h"

namespace tss {

// An ordered list of name=value entries. Lookups ignore ASCII letter case and find the
// first entry of a name, as the fields of a request are searched. Names and values are
// kept apart, so a value may hold '=' and a name never splits wrongly.
class TSS_WEB_API TFieldList {
 public:
  struct TEntry {
    std::string Name;
    std::string Value;
  };

  void Add(std::string name, std::string value) { entries_.push_back({std::move(name), std::move(value)}); }
  void Append(const TFieldList& other) { entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end()); }
  void Clear() { entries_.clear(); }
  void Delete(int i) { entries_.erase(entries_.begin() + i); }
  int Count() const { return int(entries_.size()); }
  bool Empty() const { return entries_.empty(); }
  const std::string& Name(int i) const { return entries_[size_t(i)].Name; }
  const std::string& ValueAt(int i) const { return entries_[size_t(i)].Value; }
  std::string& ValueAt(int i) { return entries_[size_t(i)].Value; }
  // -1 when there is no entry of that name.
  int IndexOfName(std::string_view name) const;
  // The value of the first entry of that name, or the empty string.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const { return IndexOfName(name) >= 0; }
  const std::vector<TEntry>& Entries() const { return entries_; }

 private:
  std::vector<TEntry> entries_;
};

// ASCII-case-insensitive equality, the comparison of field and header names.
TSS_WEB_API bool SameText(std::string_view a, std::string_view b);

// One HTTP request as the server received it. Every string is untrusted client data
// except PathTranslated, which the server computed and checked.
class TSS_WEB_API TWebRequest {
 public:
  std::string Method;            // "GET", "POST", ...
  std::string ProtocolVersion;   // "HTTP/1.1"
  std::string URL;               // the request target's path as sent, without the query
  std::string ScriptName;        // the part of the path that named the application; "" here
  std::string PathInfo;          // the decoded path after ScriptName
  std::string Query;             // the query string, without '?'
  std::string PathTranslated;    // the physical file the URL maps to
  std::string Content;           // the body bytes
  std::string RemoteAddr;        // the client's IP address
  std::string RemoteHost;        // the client's host name (the address: no reverse lookup)
  TFieldList Headers;            // header fields, names as sent
  TFieldList ContentFields;      // decoded body fields (form or multipart)
  TFieldList QueryFields;        // decoded query fields
  TFieldList CookieFields;       // request cookies
  // The server variables a script can ask for by name.
  std::string ServerName, ServerPort, ServerProtocol, RemotePort, Https;

  // A header by name, ignoring case; empty when absent.
  std::string GetFieldByName(std::string_view name) const { return Headers.Value(name); }
  // What the web server gives for a field or server variable of that name: a request
  // header first (ignoring case), then REQUEST_METHOD, QUERY_STRING, SERVER_NAME,
  // SERVER_PORT, SERVER_PROTOCOL, REMOTE_PORT and HTTPS; anything else is empty.
  std::string GetServerVariable(std::string_view name) const;
};

// A cookie the response sets. Expires is a local date-time (days since 30 December
// 1899); a value of 0 or less means a session cookie without Expires.
struct TSS_WEB_API TCookie {
  std::string Name;
  std::string Value;
  double Expires = 0;
  std::string Path;
  std::string Domain;
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;  // "", "Lax", "Strict" or "None"

  // The value of its Set-Cookie header: name=value and the attributes that are set,
  // Expires in RFC 1123 form in GMT.
  std::string SetCookieText() const;
};

// The response a page builds up. The server sends it after the producer returns.
class TSS_WEB_API TWebResponse {
 public:
  int StatusCode = 200;
  std::string ReasonString;
  std::string ContentType;      // empty: the server's default
  TFieldList CustomHeaders;     // headers in the order they were added
  std::vector<TCookie> Cookies;
  std::string Content;          // the body

  TCookie& AddCookie() { return Cookies.emplace_back(); }
};

// Formats a local date-time as an RFC 1123 date in GMT ("Sun, 06 Nov 1994 08:49:37 GMT").
TSS_WEB_API std::string HttpDate(double localDateTime);
// The same for seconds since the Unix epoch.
TSS_WEB_API std::string HttpDateUnix(int64_t unixSeconds);

// The web module: the dispatcher that owns a request's components and carries the
// request and response being served. One module serves one request at a time.
class TSS_WEB_API TWebModule : public TComponent {
 public:
  explicit TWebModule(TComponent* owner = nullptr) : TComponent(owner) {}
  ~TWebModule() override;
  TWebRequest* Request = nullptr;
  TWebResponse* Response = nullptr;
};

// A source of bytes with a size and a position, as a page file or page text.
class TSS_WEB_API TStream {
 public:
  virtual ~TStream();
  virtual int64_t Size() = 0;
  virtual int64_t Position() = 0;
  // Reads up to n bytes; returns how many were read (0 at the end).
  virtual size_t Read(void* buf, size_t n) = 0;
};

// A file opened for reading. The constructor raises EFOpenError ("Cannot open file
// "name". reason") when the file cannot be opened.
class TSS_WEB_API TFileStream : public TStream {
 public:
  explicit TFileStream(const std::string& fileName);
  ~TFileStream() override;
  int64_t Size() override;
  int64_t Position() override;
  size_t Read(void* buf, size_t n) override;

 private:
  std::FILE* f_ = nullptr;
};

class TSS_WEB_API TStringStream : public TStream {
 public:
  explicit TStringStream(std::string s) : s_(std::move(s)) {}
  int64_t Size() override { return int64_t(s_.size()); }
  int64_t Position() override { return int64_t(pos_); }
  size_t Read(void* buf, size_t n) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

class TSS_WEB_API EFOpenError : public Exception {
 public:
  using Exception::Exception;
  ~EFOpenError() override;
};

// Base of the components that produce a response body for the dispatcher's request.
// The dispatcher is the owning web module, or one set explicitly.
class TSS_WEB_API TCustomContentProducer : public TComponent {
 public:
  explicit TCustomContentProducer(TComponent* owner = nullptr);
  ~TCustomContentProducer() override;
  virtual std::string Content();
  virtual std::string ContentFromStream(TStream& stream);
  virtual std::string ContentFromString(const std::string& s);
  TWebModule* Dispatcher() const { return dispatcher_; }
  void SetDispatcher(TWebModule* module) { dispatcher_ = module; }

 private:
  TWebModule* dispatcher_ = nullptr;
};

}  // namespace tss
