// tssPageProducer_test.cpp - the page producer with hand-built requests: the page run,
// the three error pages and their escaping, the missing-component errors, unbinding
// after the run, and the properties cleared when their component goes.
#include "web/tssPageProducer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "web/tssIsapiLib.h"

namespace tss {
namespace {

// Page writes a script into a temporary directory and points the request at it; Content then
// reaches that request through module_, runs the file on the engine and returns either its output
// or an error page. Tests compare the returned HTML with the outcome code the producer keeps
// beside it. Engine and library are held by unique_ptr so that a test can destroy one while the
// producer still refers to it. The stream and string entry points take the page text directly, and
// HtmlEscape is also tested alone.
class PageProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tss-producer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    engine_ = std::make_unique<TTessera>();
    engine_->Mode = TTokenizerMode::tmHtmlASP;
    engine_->Exceptions = true;
    engine_->Blocking = true;
    lib_ = std::make_unique<TtssIsapiLib>();
    lib_->BrandLabel = "tss";
    lib_->SetScript(engine_.get());
    utils_.SetScript(engine_.get());
    producer_.Name = "PageProducer1";
    producer_.SetDispatcher(&module_);
    producer_.SetScript(engine_.get());
    producer_.SetIsapiLib(lib_.get());
    module_.Request = &request_;
    module_.Response = &response_;
  }

  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Writes a page file and points the request at it.
  void Page(const std::string& text) {
    request_.PathTranslated = dir_ + "/page.tsp";
    // Binary mode keeps \r\n and the byte count as given, which the size and line checks depend
    // on. The temporary stream closes at the end of the statement, so the file is complete before
    // Content reads it.
    std::ofstream(request_.PathTranslated, std::ios::binary) << text;
  }

  std::string dir_;
  TWebModule module_;
  TWebRequest request_;
  TWebResponse response_;
  std::unique_ptr<TTessera> engine_;
  std::unique_ptr<TtssIsapiLib> lib_;
  TtssUtilsLib utils_;
  // Declared last and so destroyed first, while the library, engine, request and response it was
  // given still exist.
  TtssPageProducer producer_;
};

TEST_F(PageProducerTest, PageOutputIsTheEnginesOutputExactly) {
  const std::string text = "<%= ScriptDoc('size') %>|<%= FormVar('name') %>|<% Send(1 + 2) %>";
  Page(text);
  request_.QueryFields.Add("name", "Ann");
  // The page text is 65 bytes long, so the result is "65|Ann|3" plus a line end that the page
  // itself does not contain.
  const std::string expected = std::to_string(text.size()) + "|Ann|3\r\n";
  EXPECT_EQ(producer_.Content(), expected);
  EXPECT_EQ(producer_.Outcome(), TtssPageOutcome::poOK);
  EXPECT_EQ(lib_->DocSize, int32_t(text.size()));
}

TEST_F(PageProducerTest, TheLibraryLetsGoOfTheRequestAfterEveryRun) {
  // One page that succeeds, one that fails at run time and one that fails to compile: the pointers
  // have to be cleared on all three ways out.
  for (const char* text : {"ok", "<% x := StrToInt('a') %>", "<% x := ; %>"}) {
    SCOPED_TRACE(text);
    Page(text);
    producer_.Content();
    EXPECT_EQ(lib_->Request, nullptr);
    EXPECT_EQ(lib_->Response, nullptr);
  }
}

TEST_F(PageProducerTest, ScriptWritesResponseHeadersAndCookies) {
  Page("<% WebResponse('X-Mode', 'test'); Cookie('a', 'b') %>");
  producer_.Content();
  ASSERT_EQ(response_.CustomHeaders.Count(), 1);
  EXPECT_EQ(response_.CustomHeaders.Value("X-Mode"), "test");
  bool found = false;
  for (const TCookie& c : response_.Cookies) found = found || (c.Name == "a" && c.Value == "b");
  EXPECT_TRUE(found);
}

TEST_F(PageProducerTest, MissingComponentsGiveTheirErrors) {
  producer_.SetIsapiLib(nullptr);
  Page("never");
  EXPECT_EQ(producer_.Content(),
            "<html><body><p>TSS-Error: Property PageProducer1.IsapiLib is undefined!</p></body></html>");
  EXPECT_EQ(producer_.Outcome(), TtssPageOutcome::poContentError);
  try {
    // Content turns the missing property into a page, while the string and stream variants throw
    // and leave the answer to their caller.
    producer_.ContentFromString("x");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Property PageProducer1.IsapiLib is undefined!");
  }
  producer_.SetIsapiLib(lib_.get());
  producer_.SetScript(nullptr);
  EXPECT_EQ(producer_.Content(),
            "<html><body><p>TSS-Error: Property PageProducer1.TSS is undefined!</p></body></html>");
  TStringStream page("x");
  EXPECT_THROW(producer_.ContentFromStream(page), Exception);
}

TEST_F(PageProducerTest, DestroyedComponentsClearTheirProperty) {
  Page("ok");
  lib_.reset();
  EXPECT_EQ(producer_.GetIsapiLib(), nullptr);
  EXPECT_EQ(producer_.Content(),
            "<html><body><p>TSS-Error: Property PageProducer1.IsapiLib is undefined!</p></body></html>");
  // Both components are gone now, yet the message names TSS: the engine is checked before the
  // library.
  engine_.reset();
  EXPECT_EQ(producer_.GetScript(), nullptr);
  EXPECT_EQ(producer_.Content(),
            "<html><body><p>TSS-Error: Property PageProducer1.TSS is undefined!</p></body></html>");
}

TEST_F(PageProducerTest, MissingPageFileGivesTheContentErrorPage) {
  // The angle brackets in the name show whether the path is escaped when the message quotes it.
  request_.PathTranslated = dir_ + "/<none>.tsp";
  const std::string page = producer_.Content();
  EXPECT_EQ(producer_.Outcome(), TtssPageOutcome::poFileError);
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(page.rfind("<html><body><p>TSS-Error: Cannot open file &quot;", 0), 0u) << page;
  EXPECT_NE(page.find("&lt;none&gt;.tsp&quot;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<none>"), std::string::npos);
}

// The one line, whatever ends the page's lines: never the rest of the page source.
TEST_F(PageProducerTest, SyntaxErrorPageQuotesTheLineOfTheError) {
  for (const std::string nl : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(nl == "\n" ? "LF" : nl == "\r" ? "CR" : "CR LF");
    Page("line one" + nl + "<b>line two</b>" + nl + "<% x := ; %> & 'more'" + nl + "last");
    const std::string page = producer_.Content();
    EXPECT_EQ(producer_.Outcome(), TtssPageOutcome::poScriptError);
    const std::string tail = "</p><p>&lt;% x := ; %&gt; &amp; &#39;more&#39;</p></body></html>";
    ASSERT_GE(page.size(), tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail) << page;
    EXPECT_EQ(page.rfind("<html><body><p>Syntaxerror: ", 0), 0u) << page;
    EXPECT_NE(page.find("[line: 3, column: 9]"), std::string::npos) << page;
  }
}

TEST_F(PageProducerTest, RunTimeErrorDropsWhatThePagePrinted) {
  Page("html before\r\n<% Send('also' + ' sent'); x := StrToInt('zz') %>after");
  const std::string page = producer_.Content();
  EXPECT_EQ(producer_.Outcome(), TtssPageOutcome::poScriptError);
  EXPECT_EQ(page.find("html before"), std::string::npos);
  EXPECT_EQ(page.find("also sent"), std::string::npos);
  EXPECT_EQ(page.rfind("<html><body><p>Runtimeerror: ", 0), 0u) << page;
  EXPECT_TRUE(engine_->Output.empty());
}

// A field that fails a conversion is quoted in the message: the quote must stay text.
TEST_F(PageProducerTest, MarkupFromTheRequestIsEscapedInTheErrorPage) {
  Page("<% n := StrToInt(FormVar('n')) %>");
  request_.QueryFields.Add("n", "<script>alert(\"x\")</script>");
  const std::string page = producer_.Content();
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"), std::string::npos) << page;
}

// Errors a host handler raises are positioned at the call, so they are script errors.
TEST_F(PageProducerTest, HostHandlerErrorsGetTheScriptErrorPage) {
  // A plain standard exception, not a script error type, so the position in the expected page must
  // have been added by the engine's side of the call.
  lib_->OnEvalIsapi = [](TComponent*, TTessera*, int, TArgList*, Variant&) {
    throw std::runtime_error("host <failure>");
  };
  Page("text<% tssCustom(1) %>");
  const std::string page = producer_.Content();
  EXPECT_EQ(producer_.Outcome(), TtssPageOutcome::poScriptError);
  // Columns count from 1: "text" takes 1 to 4, the opening tag 5 and 6, the space 7, and the call
  // starts at 8.
  EXPECT_EQ(page.rfind("<html><body><p>Runtimeerror: host &lt;failure&gt; [line: 1, column: 8]</p><p>", 0), 0u) << page;
}

TEST_F(PageProducerTest, OtherErrorsWhileRunningGiveTheShortPage) {
  Page("text<% break %>");
  // This error carries no position, so the page has neither a line number nor a quoted source
  // line.
  EXPECT_EQ(producer_.Content(), "<html><body><p>break outside of a loop</p></body></html>");
  EXPECT_EQ(producer_.Outcome(), TtssPageOutcome::poRunError);
}

TEST_F(PageProducerTest, ContentFromStreamReadsFromThePosition) {
  TStringStream page("skip<%= 'page' %>");
  char buf[4];
  // Reading four bytes moves the stream past "skip"; had the producer rewound it, that word would
  // be in the output.
  ASSERT_EQ(page.Read(buf, 4), 4u);
  EXPECT_EQ(producer_.ContentFromStream(page), "page\r\n");
}

TEST(HtmlEscapeTest, EscapesTheFiveCharacters) {
  // An ampersand produced by one replacement must not be escaped again: "<" gives "&lt;" and not
  // "&amp;lt;".
  EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  EXPECT_EQ(HtmlEscape(""), "");
  // The two bytes of a UTF-8 letter pass through unchanged.
  EXPECT_EQ(HtmlEscape("plain \xC3\xA9"), "plain \xC3\xA9");
}

}  // namespace
}  // namespace tss
