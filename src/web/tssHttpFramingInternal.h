// tssHttpFramingInternal.h - how the page server frames a request on the wire: the
// request head (request line and header fields) and a chunked body, read strictly after
// RFC 9112, so that no proxy in front can see a request boundary where the server sees
// none. Works on bytes only; the server and the request fuzzer share it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tss {

// Bounds of a request head. A head within them is served or refused with a status, never
// dropped unanswered.
struct THeadLimits {
  size_t MaxRequestLine = 8000;     // octets of the request line, its line break excluded
  size_t MaxHead = 64 * 1024;       // octets of the whole head, the empty line included
};

struct THttpHead {
  std::string_view Method, Target, Version;
  // The target in origin form: an absolute-form target ("http://host/path") loses its
  // scheme and authority. Both views point into the parsed bytes.
  std::string_view Path;
  int Minor = 1;  // HTTP/1.Minor
  std::vector<std::pair<std::string_view, std::string_view>> Fields;  // names as sent, values trimmed
  bool Chunked = false;
  bool HasLength = false;
  uint64_t Length = 0;
  bool KeepAlive = true;  // the client's wish; the server may still close
  // Framing that is answered but after which the connection is not trusted (both
  // Transfer-Encoding and Content-Length): the server closes it after the answer.
  bool CloseAfter = false;
  bool ExpectContinue = false;
  size_t HeadSize = 0;  // octets the head took, leading empty lines included
};

enum class THeadParse {
  hpIncomplete,  // more bytes needed (within the limits)
  hpOK,
  hpRefused      // answer with Status and close the connection
};

struct THeadResult {
  THeadParse Parse = THeadParse::hpIncomplete;
  unsigned Status = 0;      // 400, 414, 431, 501 or 505 when refused
  const char* Reason = "";  // why, for the server's count of client errors
};

// Parses the head at the start of in. hpOK fills head (its views point into in).
THeadResult ParseRequestHead(std::string_view in, THttpHead& head, const THeadLimits& limits = {});

// A chunked body, fed as it arrives. Data goes to the callback's string; chunk extensions
// and trailer fields are read and dropped.
class TChunkedDecoder {
 public:
  enum TResult { crMore, crDone, crError };
  // Consumes bytes of in; appends chunk data to body (when keep) and counts it in
  // DataSize. Returns crDone at the end of the body, with Consumed telling how many bytes
  // of in belonged to it.
  TResult Feed(std::string_view in, std::string* body);
  size_t Consumed() const { return consumed_; }
  uint64_t DataSize() const { return data_; }
  const char* Error() const { return error_; }

 private:
  enum TState { csSize, csExt, csSizeLF, csData, csDataCR, csDataLF, csTrailer, csTrailerLF, csDone };
  TState state_ = csSize;
  uint64_t left_ = 0;
  int digits_ = 0;
  size_t lineLen_ = 0;   // octets of the current size or trailer line
  size_t trailer_ = 0;   // octets of the trailer section
  bool trailerEmpty_ = true;
  uint64_t data_ = 0;
  size_t consumed_ = 0;
  const char* error_ = "";
};

}  // namespace tss
