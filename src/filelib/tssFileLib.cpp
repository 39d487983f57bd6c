// tssFileLib.cpp - the data-file functions. Every name is resolved under the data
// folder's descriptor by the kernel (openat2 with RESOLVE_BENEATH), which refuses any
// path, symbolic links included, that would leave the folder; where the kernel lacks
// openat2, no symbolic link is followed at all.
#include "filelib/tssFileLib.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tss {
namespace {

using TVals = const Variant* const*;

// Closes on every way out.
struct TFd {
  int fd = -1;
  TFd() = default;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

[[noreturn]] void Refuse(std::string_view name, const char* why) {
  RaiseRTEText("File name \"" + std::string(name) + "\" refused: " + why);
}

[[noreturn]] void Failed(const char* what, std::string_view name, int err) {
  RaiseRTEText(std::string(what) + " \"" + std::string(name) + "\" failed: " + std::strerror(err));
}

// The lexical checks: a relative name of plain segments.
void CheckName(std::string_view name, bool pattern = false) {
  if (name.empty()) Refuse(name, "empty");
  if (name.find('\0') != std::string_view::npos) Refuse(name, "it holds a NUL byte");
  if (name.front() == '/') Refuse(name, "absolute");
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    const std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") Refuse(name, "it holds ..");
    if (seg.empty() && slash != std::string_view::npos) Refuse(name, "empty segment");
    if (!pattern && seg.empty()) Refuse(name, "no file name");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

class TFolder {
 public:
  explicit TFolder(const TtssFileLib& lib) {
    if (lib.DataDir.empty()) RaiseRTEText("Data files are not available: " + lib.NoFolderHint);
    fd_.fd = ::open(lib.DataDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_.fd < 0) Failed("Opening the data folder", lib.DataDir, errno);
  }
  int Fd() const { return fd_.fd; }

  // Opens name beneath the folder; -1 with errno set when it fails. EXDEV, ELOOP: the
  // name led out of the folder.
  int Open(const std::string& name, int flags, mode_t mode = 0) const {
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2.load(std::memory_order_relaxed)) {
      open_how how{};
      how.flags = uint64_t(flags | O_CLOEXEC);
      how.mode = (flags & O_CREAT) ? mode : 0;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      const long r = ::syscall(SYS_openat2, fd_.fd, name.c_str(), &how, sizeof how);
      if (r >= 0 || errno != ENOSYS) return int(r);
      noOpenat2.store(true, std::memory_order_relaxed);
    }
    // Without openat2: walk the segments, following no symbolic link.
    int dir = ::dup(fd_.fd);
    size_t start = 0;
    for (;;) {
      const size_t slash = name.find('/', start);
      const std::string seg = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (slash == std::string::npos) {
        const int f = ::openat(dir, seg.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        const int e = errno;
        ::close(dir);
        errno = e;
        return f;
      }
      const int next = ::openat(dir, seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int e = errno;
      ::close(dir);
      if (next < 0) {
        errno = e;
        return -1;
      }
      dir = next;
      start = slash + 1;
    }
  }

  // Refuses a name that leads out of the folder (a symbolic link among its segments or
  // as its last one); a name that does not exist passes.
  void CheckBeneath(const std::string& name) const {
    const int fd = Open(name, O_PATH);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EXDEV || errno == ELOOP) {
      Refuse(name, "it leads out of the data folder");
    }
  }

  // The folder a name's file sits in (opened beneath the data folder) and its last segment.
  int OpenParent(const std::string& name, std::string& base) const {
    const size_t slash = name.rfind('/');
    base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (slash == std::string::npos) return ::dup(fd_.fd);
    return Open(name.substr(0, slash), O_PATH | O_DIRECTORY);
  }

 private:
  TFd fd_;
};

[[noreturn]] void OpenFailed(const char* what, std::string_view name, int err) {
  if (err == EXDEV || err == ELOOP) Refuse(name, "it leads out of the data folder");
  Failed(what, name, err);
}

void CheckSize(const TtssFileLib& lib, size_t n, std::string_view name) {
  if (n > lib.MaxFileSize)
    RaiseRTEText("File \"" + std::string(name) + "\": " + std::to_string(n) + " bytes is over the limit of " +
                 std::to_string(lib.MaxFileSize));
}

const TtssFileLib& Owner(TFunction* f) { return *static_cast<const TtssFileLib*>(f->Lib); }

class TReadFileFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TtssFileLib& lib = Owner(this);
    const std::string name(v[0]->RawStr());
    CheckName(name);
    TFolder folder(lib);
    TFd f(folder.Open(name, O_RDONLY | O_NONBLOCK));
    if (f.fd < 0) OpenFailed("Reading", name, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) Failed("Reading", name, errno);
    if (!S_ISREG(st.st_mode)) Refuse(name, "not a regular file");
    CheckSize(lib, size_t(st.st_size), name);
    // Read up to one byte past the limit: a file that grew since fstat is caught too.
    std::string text(size_t(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
      if (got == text.size()) {
        CheckSize(lib, got, name);
        text.resize(std::min(lib.MaxFileSize + 1, text.size() * 2));
      }
      const ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Failed("Reading", name, errno);
      if (n == 0) break;
      got += size_t(n);
    }
    CheckSize(lib, got, name);
    text.resize(got);
    r = Variant(std::string_view(text));
  }
};

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

class TWriteFileFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  // A temporary file in the same folder, written and synced, then renamed over the
  // name: a reader or a crash sees the old content or the new, never a part.
  void EvaluateFast(int, TArgs, TVals v, Variant&) override {
    const TtssFileLib& lib = Owner(this);
    const std::string name(v[0]->RawStr());
    const std::string_view text = v[1]->RawStr();
    CheckName(name);
    CheckSize(lib, text.size(), name);
    TFolder folder(lib);
    folder.CheckBeneath(name);
    std::string base;
    TFd dir(folder.OpenParent(name, base));
    if (dir.fd < 0) OpenFailed("Writing", name, errno);
    static std::atomic<uint64_t> counter{0};
    const std::string tmp = ".tss-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
    TFd f(::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (f.fd < 0) Failed("Writing", name, errno);
    if (!WriteAll(f.fd, text) || ::fsync(f.fd) != 0 || ::renameat(dir.fd, tmp.c_str(), dir.fd, base.c_str()) != 0) {
      const int e = errno;
      ::unlinkat(dir.fd, tmp.c_str(), 0);
      Failed("Writing", name, e);
    }
    // The rename itself is kept only once the folder is synced.
    TFd d(::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
  }
};

class TAppendFileFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant&) override {
    const TtssFileLib& lib = Owner(this);
    const std::string name(v[0]->RawStr());
    const std::string_view text = v[1]->RawStr();
    CheckName(name);
    CheckSize(lib, text.size(), name);
    TFolder folder(lib);
    TFd f(folder.Open(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666));
    if (f.fd < 0) OpenFailed("Appending to", name, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) Refuse(name, "not a regular file");
    // One write: with O_APPEND the kernel places it at the end whole, so appends of
    // other threads and processes never land inside it.
    const ssize_t n = text.empty() ? 0 : ::write(f.fd, text.data(), text.size());
    if (n < 0) Failed("Appending to", name, errno);
    if (size_t(n) != text.size()) Failed("Appending to", name, ENOSPC);
  }
};

class TFileExistsFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string name(v[0]->RawStr());
    CheckName(name);
    TFolder folder(Owner(this));
    TFd f(folder.Open(name, O_PATH));
    if (f.fd < 0) {
      if (errno == EXDEV || errno == ELOOP) OpenFailed("Looking up", name, errno);
      r = Variant(false);
      return;
    }
    struct stat st {};
    r = Variant(::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode));
  }
};

class TDeleteFileFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string name(v[0]->RawStr());
    CheckName(name);
    TFolder folder(Owner(this));
    folder.CheckBeneath(name);
    std::string base;
    TFd dir(folder.OpenParent(name, base));
    if (dir.fd < 0) {
      if (errno == EXDEV || errno == ELOOP) OpenFailed("Deleting", name, errno);
      r = Variant(false);
      return;
    }
    // unlinkat removes a symbolic link itself, never what it points to.
    r = Variant(::unlinkat(dir.fd, base.c_str(), 0) == 0);
  }
};

class TListFilesFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  // The regular files of one folder whose names match the pattern's last segment (* ?
  // [...]), sorted, each as ReadFile takes it; hidden files only for a pattern that
  // starts with a dot.
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string pattern(v[0]->RawStr());
    CheckName(pattern);
    TFolder folder(Owner(this));
    std::string base;
    TFd dir(folder.OpenParent(pattern, base));
    if (dir.fd < 0) OpenFailed("Listing", pattern, errno);
    const std::string prefix = pattern.substr(0, pattern.size() - base.size());
    std::vector<std::string> names;
    int fd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) ::close(fd);
      Failed("Listing", pattern, errno);
    }
    while (dirent* e = ::readdir(d)) {
      if (::fnmatch(base.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      names.push_back(prefix + e->d_name);
      if (names.size() > kMaxArrayElements) break;
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    const int32_t high = int32_t(names.size()) - 1;
    Variant arr = Variant::CreateArray(std::span<const int32_t>(&high, 1), varOleStr);
    for (size_t i = 0; i < names.size(); ++i) arr.SetElement(i, Variant(std::string_view(names[i]), varOleStr));
    r = std::move(arr);
  }
};

}  // namespace

TtssFileLib::TtssFileLib(TComponent* owner) : TtssLib(owner) {}
TtssFileLib::~TtssFileLib() = default;

void TtssFileLib::AddFunctions() {
  constexpr int32_t S16 = atSTRING, B2 = atBOOLEAN, V1 = atVOID;
  AddF(new TReadFileFunc("ReadFile", S16, {S16}));
  AddF(new TWriteFileFunc("WriteFile", V1, {S16, S16}));
  AddF(new TAppendFileFunc("AppendFile", V1, {S16, S16}));
  AddF(new TFileExistsFunc("FileExists", B2, {S16}));
  AddF(new TDeleteFileFunc("DeleteFile", B2, {S16}));
  AddF(new TListFilesFunc("ListFiles", atARRAY | S16, {S16}));
}

}  // namespace tss
