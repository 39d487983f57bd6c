// tssFileLib_test.cpp - the data-file functions: every refused name (and that nothing
// was opened for it), the size limit at and one past it, WriteFile seen whole by a
// reader during rewrites, appends from many threads at once.
#include "filelib/tssFileLib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tss {
namespace {

namespace fs = std::filesystem;

struct TFileRunner {
  TTessera engine;
  TtssUtilsLib utils;
  TtssFileLib files;
  explicit TFileRunner(const std::string& dir) {
    engine.Exceptions = true;
    engine.Blocking = true;
    engine.OnErrorBox = [](const std::string&, const std::string&) {};
    utils.SetScript(&engine);
    files.DataDir = dir;
    files.SetScript(&engine);
  }
  std::string Run(const std::string& script) {
    engine.SetText(script);
    try {
      engine.Execute();
      return engine.Output;
    } catch (const Exception& e) {
      return "ERROR: " + e.Message;
    }
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TFileLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // data and data2 side by side: a name must not reach the sibling whose name begins
    // with the data folder's.
    // In memory where there is a tmpfs: a thousand synced rewrites then cost no disk time.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root_ = base / ("tss-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    data_ = root_ / "data";
    fs::create_directories(data_ / "sub");
    fs::create_directories(root_ / "data2");
    std::ofstream(root_ / "data2" / "secret") << "secret";
    std::ofstream(root_ / "outside.txt") << "outside";
    std::ofstream(data_ / "in.txt") << "inside";
    std::ofstream(data_ / "sub" / "deep.txt") << "deep";
    fs::create_symlink("../data2", data_ / "sibling");
    fs::create_symlink(root_ / "outside.txt", data_ / "abs-link");
    fs::create_symlink("../outside.txt", data_ / "rel-link");
    fs::create_symlink("sub", data_ / "inner");  // stays inside: allowed
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, data_;
};

TEST_F(TFileLibTest, NamesThatLeaveTheFolderAreRefusedAndNothingIsTouched) {
  TFileRunner r(data_.string());
  const char* names[] = {"/etc/passwd", "..", "../outside.txt", "sub/../../outside.txt", "sub/..", "a\\0b",
                         "sibling/secret", "abs-link", "rel-link", "", "sub//deep.txt", "sub/"};
  const char* calls[] = {"x := ReadFile('%s');", "WriteFile('%s', 'pwned');", "AppendFile('%s', 'pwned');",
                         "x := FileExists('%s');", "x := DeleteFile('%s');"};
  for (const char* name : names) {
    std::string n = name;
    if (n == "a\\0b") n = "a' + #0 + 'b";
    for (const char* call : calls) {
      std::string script = call;
      script.replace(script.find("%s"), 2, n);
      const std::string out = r.Run(script);
      EXPECT_NE(out.find("refused"), std::string::npos) << script << " -> " << out;
    }
  }
  EXPECT_EQ(Slurp(root_ / "outside.txt"), "outside");
  EXPECT_EQ(Slurp(root_ / "data2" / "secret"), "secret");
  EXPECT_TRUE(fs::is_symlink(data_ / "abs-link"));
  EXPECT_FALSE(fs::exists(data_ / "a"));
  EXPECT_NE(r.Run("x := ListFiles('../*');").find("refused"), std::string::npos);
  EXPECT_NE(r.Run("x := ListFiles('sibling/*');").find("refused"), std::string::npos);
}

TEST_F(TFileLibTest, TheFunctionsWorkInsideTheFolder) {
  TFileRunner r(data_.string());
  EXPECT_EQ(r.Run("Send(ReadFile('in.txt'), ' ', ReadFile('inner/deep.txt'), ' ', FileExists('sub/deep.txt'), ' ',"
                  "FileExists('nope'), ' ', FileExists('sub'));"),
            "inside deep True False False");
  EXPECT_EQ(r.Run("WriteFile('new.txt', 'a'); AppendFile('new.txt', 'b'); AppendFile('log.txt', 'x');"
                  "Send(ReadFile('new.txt'), ReadFile('log.txt'));"),
            "abx");
  EXPECT_EQ(r.Run("l := ListFiles('*.txt'); for i := 0 to length(l) - 1 do Send(l[i], ' '); l := ListFiles('sub/*');"
                  "Send(length(l), l[0]); e := ListFiles('*.none'); Send(' ', length(e));"),
            "in.txt log.txt new.txt 1sub/deep.txt 0");
  EXPECT_EQ(r.Run("Send(DeleteFile('new.txt'), DeleteFile('new.txt'), FileExists('new.txt'));"), "TrueFalseFalse");
  // The temporary files of WriteFile are gone.
  for (const auto& e : fs::directory_iterator(data_)) EXPECT_EQ(e.path().filename().string().rfind(".tss-", 0), std::string::npos);
  EXPECT_NE(r.Run("x := ReadFile('nope.txt');").find("No such file"), std::string::npos);
  EXPECT_NE(r.Run("x := ReadFile('sub');").find("not a regular file"), std::string::npos);
}

TEST_F(TFileLibTest, WithoutAFolderTheFunctionsSaySo) {
  TFileRunner r("");
  r.files.NoFolderHint = "start the server with --data DIR";
  EXPECT_NE(r.Run("x := FileExists('a');").find("Data files are not available: start the server with --data DIR"),
            std::string::npos);
}

TEST_F(TFileLibTest, TheSizeLimitHoldsAtExactlyItsValueAndRefusesOneByteMore) {
  TFileRunner r(data_.string());
  const size_t limit = r.files.MaxFileSize;
  ASSERT_EQ(limit, size_t(16) << 20);
  r.engine.SetGlobal("atLimit", Variant(std::string_view(std::string(limit, 'a'))));
  r.engine.SetGlobal("over", Variant(std::string_view(std::string(limit + 1, 'b'))));
  EXPECT_EQ(r.Run("WriteFile('big', atLimit); AppendFile('big2', atLimit); Send(length(ReadFile('big')));"),
            std::to_string(limit));
  EXPECT_NE(r.Run("WriteFile('big3', over);").find("16777217 bytes is over the limit of 16777216"), std::string::npos);
  EXPECT_NE(r.Run("AppendFile('big3', over);").find("over the limit"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ / "big3"));
  std::ofstream(data_ / "big", std::ios::app) << "x";  // now one byte past
  EXPECT_NE(r.Run("x := ReadFile('big');").find("16777217 bytes is over the limit"), std::string::npos);
}

TEST_F(TFileLibTest, ThreadsAReaderNeverSeesAPartialRewrite) {
  const std::string a(30000, 'a'), b(70000, 'b');
  std::ofstream(data_ / "page") << a;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    TFileRunner r(data_.string());
    while (!done.load()) {
      const std::string out = r.Run("Send(ReadFile('page'));");
      if (out != a && out != b) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  TFileRunner w(data_.string());
  w.engine.SetGlobal("a", Variant(std::string_view(a)));
  w.engine.SetGlobal("b", Variant(std::string_view(b)));
  EXPECT_EQ(w.Run("for i := 1 to 1000 do if i mod 2 = 0 then WriteFile('page', a) else WriteFile('page', b);"), "");
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Slurp(data_ / "page"), a);
}

TEST_F(TFileLibTest, ThreadsAppendingAtOnceLoseAndInterleaveNoLine) {
  constexpr int kThreads = 16, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TFileRunner r(data_.string());
      // Lines of different lengths, long enough that a split write would show.
      r.engine.SetGlobal("pad", Variant(std::string_view(std::string(size_t(100 + t * 37), 'x'))));
      r.Run("for i := 1 to " + std::to_string(kLines) + " do AppendFile('log', 't" + std::to_string(t) +
            " line ' + IntToStr(i) + ' ' + pad + #10);");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Slurp(data_ / "log"));
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines + 1, false));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char xs[2];
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d line %d %1s", &t, &i, xs), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 1 && i <= kLines) << line;
    EXPECT_EQ(line.size(), line.rfind(' ') + 1 + size_t(100 + t * 37)) << line;
    EXPECT_FALSE(seen[size_t(t)][size_t(i)]);
    seen[size_t(t)][size_t(i)] = true;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tss
