// main.cpp - a host of the web layer without a server: it fills in a request by hand, as
// a server would, and lets a script page answer it from the request's fields.
#include <iostream>

#include <tessera/web.h>

int main() {
  using namespace tss;
  TWebRequest request;
  request.Method = "GET";
  request.URL = "/hello.tss";
  request.Query = "who=Ada";
  request.QueryFields.Add("who", "Ada");
  request.Headers.Add("User-Agent", "embed-web");

  TTessera engine;
  engine.Mode = TTokenizerMode::tmHtmlASP;
  engine.SetGlobalConst("Method", Variant(request.GetServerVariable("REQUEST_METHOD")));
  engine.SetGlobalConst("Agent", Variant(request.GetFieldByName("user-agent")));
  engine.SetGlobalConst("Who", Variant(request.QueryFields.Value("WHO")));
  engine.SetText("<p><%= Method %> from <%= Agent %>: hello, <%= Who %>!</p>");
  if (!engine.Execute()) return 1;

  TWebResponse response;
  response.ContentType = "text/html";
  response.Content = engine.Output;
  std::cout << response.Content;
  return 0;
}
