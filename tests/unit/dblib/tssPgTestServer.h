// tssPgTestServer.h - a PostgreSQL server of the test's own: initdb in a temporary
// folder, postgres on a free loopback port, stopped by its pid. As root the server runs
// as the "postgres" user (or "nobody"), since initdb and postgres refuse root. Missing
// binaries leave it unavailable, and the PostgreSQL tests skip.
#pragma once
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tss::test {

class TPgTestServer {
 public:
  // Sets up and starts the server; false with the reason in why.
  bool Start(std::string& why) {
    if (const char* d = std::getenv("TSS_PG_BINDIR")) bin_ = d;
    else bin_ = FindBinDir();
    if (bin_.empty() || ::access((bin_ + "/initdb").c_str(), X_OK) != 0) {
      why = "PostgreSQL server binaries not found (/usr/lib/postgresql/*/bin)";
      return false;
    }
    char tmpl[] = "/tmp/tss-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) pw = ::getpwnam("nobody");
      if (!pw) {
        why = "running as root and neither user postgres nor nobody exists";
        return false;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (::chown(dir_.c_str(), uid_, gid_) != 0) {
        why = "chown of the temporary folder failed";
        return false;
      }
    }
    ::chmod(dir_.c_str(), 0700);
    if (Run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "tss", "-A", "trust", "-E", "UTF8", "--locale=C",
             "--no-sync", "--no-instructions"},
            dir_ + "/initdb.log", true) != 0) {
      why = "initdb failed (see " + dir_ + "/initdb.log)";
      return false;
    }
    port_ = FreePort();
    return Launch(why);
  }

  // Fast shutdown: clients get their connections closed, as at a real restart.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  bool Restart(std::string& why) {
    Stop();
    return Launch(why);
  }

  ~TPgTestServer() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  int Port() const { return port_; }
  // Runs SQL on a connection of its own (test set-up); false on any failure.
  bool Admin(const std::string& sql) const {
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=tss";
    PGconn* c = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    PQfinish(c);
    return ok;
  }

 private:
  static std::string FindBinDir() {
    glob_t g{};
    std::string found;
    if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
      found = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
    ::globfree(&g);
    return found;
  }

  static int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
  }

  // Forks and execs argv as the server's user with output to log; waits when wait is
  // set (the exit status), else returns the pid.
  int Run(const std::vector<std::string>& argv, const std::string& log, bool wait) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (gid_ != gid_t(-1) && (::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ::_exit(126);
      // The test's own folder may be closed to the server's user (a clone under /root),
      // and initdb fails when it cannot find its current directory.
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      // A test that dies without stopping the server takes it along (set after the user
      // change, which clears it).
      ::prctl(PR_SET_PDEATHSIG, SIGINT);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (!wait) return pid;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }

  bool Launch(std::string& why) {
    pid_ = Run({bin_ + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-k", dir_, "-c",
                "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                "full_page_writes=off", "-c", "max_connections=60"},
               dir_ + "/server.log", false);
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=tss connect_timeout=2";
    for (int i = 0; i < 300; ++i) {
      if (PQping(conninfo.c_str()) == PQPING_OK) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "postgres did not start (see " + dir_ + "/server.log)";
    return false;
  }

  std::string bin_, dir_;
  uid_t uid_ = uid_t(-1);
  gid_t gid_ = gid_t(-1);
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tss::test
