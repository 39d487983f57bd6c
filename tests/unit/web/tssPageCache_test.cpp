// tssPageCache_test.cpp - kept compiled pages on one engine: a kept tree runs as a fresh
// compile would (variables undefined, CONST values, error lines), is found only while
// its files are unchanged and the engine's table is, and the cache stays within its
// bound; which CONST calls let a compile be kept.
#include "web/tssPageCache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "demolib/tssDemoLib.h"
#include "utilslib/tssUtilsLib.h"

namespace tss {
namespace {

struct PageCacheTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/tss-pagecache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    utils.SetScript(&e);
    demo.SetScript(&e);
    e.Mode = TTokenizerMode::tmHtmlASP;
    e.Exceptions = true;
    e.PureFunction = [this](const TFunction& fn) { return TtssPageCache::PureFunction(fn, &utils); };
    e.SetIncludePath(dir);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Writes a file dated a minute ago (younger files are never kept).
  std::string Write(const std::string& name, const std::string& text, int agedSeconds = 60) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= agedSeconds;
    tv[1] = tv[0];
    EXPECT_EQ(utimes(path.c_str(), tv), 0);
    return path;
  }

  // One request the way the page producer makes it: the kept tree when there is one,
  // else a compile of the file, kept afterwards.
  std::string Run(TtssPageCache& cache, const std::string& path, bool* hit = nullptr) {
    TtssFileStamp stamp;
    EXPECT_TRUE(TtssPageCache::Stat(path, stamp));
    if (hit) *hit = false;
    if (TtssPageCache::TEntry* entry = cache.Find(path, stamp)) {
      if (e.RestoreCompiled(entry->Unit)) {
        if (hit) *hit = true;
        std::string out = Execute();
        if (!e.TakeCompiled(entry->Unit)) cache.Erase(entry);
        return out;
      }
      cache.Erase(entry);
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    e.SetText(text);
    std::string out = Execute();
    cache.Keep(path, stamp, e);
    return out;
  }

  std::string Execute() {
    try {
      e.Execute();
      return e.Output;
    } catch (const EScriptError& err) {
      std::string line = GetErrorLine(err);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      while (!line.empty() && (line.front() == '\n' || line.front() == '\r')) line.erase(0, 1);
      return "error: " + err.Message + " | " + line;
    }
  }

  std::string dir;
  TTessera e;
  TtssUtilsLib utils;
  TtssDemoLib demo;
};

TEST_F(PageCacheTest, KeptTreeRunsAsAFreshCompile) {
  Write("part.tss", "CONST two = 1 + 1; Send(' part' + IntToStr(two));");
  const std::string page = Write("p.tsp", "<% CONST k = 3 * 4 + length('abc'); Send(k); "
                                          "if Type(v) = 0 then Send(' undefined'); v := 5; {$I 'part'} %>");
  TtssPageCache cache(8);
  bool hit = true;
  const std::string first = Run(cache, page, &hit);
  EXPECT_FALSE(hit);
  EXPECT_EQ(cache.Size(), 1u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Run(cache, page, &hit), first);
    EXPECT_TRUE(hit);
  }
  EXPECT_NE(first.find("15"), std::string::npos) << first;
  EXPECT_NE(first.find(" part2"), std::string::npos) << first;
}

TEST_F(PageCacheTest, RunTimeErrorOfAKeptTreeQuotesItsOwnLine) {
  const std::string bad = Write("bad.tsp", "a\r\nb\r\n<% n := StrToInt('zz') %>\r\n");
  const std::string other = Write("other.tsp", "x\r\n<% Send('other line') %>\r\n");
  Write("inc.tss", "Send('r');\r\nm := StrToInt('yy');\r\n");
  const std::string viaInclude = Write("viainc.tsp", "<% {$I 'inc'} %>");
  TtssPageCache cache(8);
  const std::string first = Run(cache, bad);
  const std::string firstInc = Run(cache, viaInclude);
  ASSERT_NE(first.find("<% n := StrToInt('zz') %>"), std::string::npos) << first;
  ASSERT_NE(firstInc.find("m := StrToInt('yy');"), std::string::npos) << firstInc;
  for (int i = 0; i < 2; ++i) {
    Run(cache, other);  // another tree and registry in between
    bool hit = false;
    EXPECT_EQ(Run(cache, bad, &hit), first);
    EXPECT_TRUE(hit);
    EXPECT_EQ(Run(cache, viaInclude, &hit), firstInc);
    EXPECT_TRUE(hit);
  }
}

TEST_F(PageCacheTest, ChangedFilesAreNotFound) {
  Write("inner.tss", "Send('aa');");
  Write("outer.tss", "{$I 'inner'}");
  const std::string page = Write("p.tsp", "<% {$I 'outer'} %>");
  TtssPageCache cache(8);
  Run(cache, page);
  bool hit = false;
  Run(cache, page, &hit);
  ASSERT_TRUE(hit);
  Write("inner.tss", "Send('bb');", 30);  // same size, another time, two includes deep
  EXPECT_EQ(Run(cache, page, &hit), "bb\r\n");
  EXPECT_FALSE(hit);
  Write("p.tsp", "<% {$I 'outer'} %>", 20);  // the page itself
  Run(cache, page, &hit);
  EXPECT_FALSE(hit);
  // Just written: compiled, but not kept, so the next write is seen whatever its time.
  Write("inner.tss", "Send('cc');", 0);
  EXPECT_EQ(Run(cache, page, &hit), "cc\r\n");
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(PageCacheTest, ChangedEngineDropsKeptTrees) {
  const std::string page = Write("p.tsp", "<% Send('x') %>");
  TtssPageCache cache(8);
  Run(cache, page);
  bool hit = false;
  Run(cache, page, &hit);
  ASSERT_TRUE(hit);
  e.SetGlobalConst("SOMECONST", Variant(int32_t(1)));
  EXPECT_EQ(Run(cache, page, &hit), "x\r\n");
  EXPECT_FALSE(hit);
  Run(cache, page, &hit);
  EXPECT_TRUE(hit);
  e.SetIncludePath(dir + "/elsewhere");
  Run(cache, page, &hit);
  EXPECT_FALSE(hit);
}

TEST_F(PageCacheTest, BoundedLeastRecentlyUsedFirstAndOff) {
  const std::string a = Write("a.tsp", "a"), b = Write("b.tsp", "b"), c = Write("c.tsp", "c");
  TtssPageCache cache(2);
  bool hit = false;
  Run(cache, a);
  Run(cache, b);
  Run(cache, a, &hit);  // a is now the most recent: b goes for c
  ASSERT_TRUE(hit);
  Run(cache, c);
  EXPECT_EQ(cache.Size(), 2u);
  Run(cache, b, &hit);
  EXPECT_FALSE(hit);
  Run(cache, c, &hit);
  EXPECT_TRUE(hit);

  TtssPageCache off(0);
  Run(off, a);
  Run(off, a, &hit);
  EXPECT_FALSE(hit);
  EXPECT_EQ(off.Size(), 0u);
}

// Which CONST expressions leave a compile fit to keep.
TEST_F(PageCacheTest, OnlyReproducibleConstsAreKept) {
  struct TCase {
    const char* text;
    bool kept;
  } cases[] = {
      {"<% CONST a = 1 + 2 * 3; Send(a) %>", true},
      {"<% CONST a = Sqrt(16.0) + Abs(-2); Send(a) %>", true},
      {"<% CONST s = uppercase(copy('abc', 1, 2)); Send(s) %>", true},
      {"<% CONST a = Sqrt(16); Send(a) %>", false},  // a compile error: nothing to keep
      {"<% CONST a = now; Send(FloatToStr(a)) %>", false},
      {"<% CONST a = 1 + time; Send(FloatToStr(a)) %>", false},
      {"<% CONST a = Random; Send(FloatToStr(a)) %>", false},
      {"<% CONST a = formatdatetime('yyyy', 0); Send(a) %>", false},
      {"<% v := 1; CONST a = v + 1; Send(a) %>", false},
      {"<% CONST a = 'x' + copyright; Send(a) %>", true},
      {"<% x := now; Send('run-time calls are fine') %>", true},
  };
  int n = 0;
  for (const TCase& t : cases) {
    const std::string page = Write("c" + std::to_string(n++) + ".tsp", t.text);
    TtssPageCache cache(4);
    Run(cache, page);
    EXPECT_EQ(cache.Size(), t.kept ? 1u : 0u) << t.text;
  }
  // The demo library's functions are not vouched for, even under a listed name.
  for (TFunction* fn : e.Functions())
    if (fn->Lib == &demo) {
      EXPECT_FALSE(TtssPageCache::PureFunction(*fn, &utils)) << fn->Name;
    }
}

}  // namespace
}  // namespace tss
