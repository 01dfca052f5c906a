/*
 * Checks how a request path becomes an embedded file, which body and content type come back, and
 * what the security policy allows. The requests run against two tables, one with an index.html and
 * one without, because a path that matches nothing falls back to that page. Returned bodies are
 * compared with the fixture files on disk, so packing and unpacking are tested together.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/assets.hpp"

namespace tavo::platform {
// Declared outside the unnamed namespace so that they keep external linkage and bind to
// definitions in another translation unit.
const AssetTable& fixture_assets();
const AssetTable& fixture_assets_no_page();

namespace {

// Binary mode keeps the bytes exact for the comparison. A file that cannot be opened gives an
// empty string, which then shows up as a body mismatch.
std::string fixture_file(const std::string& rel) {
  std::ifstream in(std::string(TAVO_FIXTURE_DIR "/assets/") + rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Assets, ResolutionRules) {
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/settings", "/index.html"},
      {"/settings/general/", "/index.html"},
      {"/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
      {"/assets/missing-00000000.js", "/index.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/%61bout", "/about.html"},
      {"/fonts%2Fface.woff2", "/fonts/face.woff2"},
      {"/../index.html", "/index.html"},
      {"/about%00", "/index.html"},
  };
  // The rows show the fallbacks: /about finds /about.html, /docs finds /docs/index.html, and
  // /settings matches neither form and gets the page. Escapes are decoded before the lookup, so
  // %2F acts as a separator.
  for (const auto& c : cases) {
    auto r = serve_asset(fixture_assets(), c.request);
    // The assertion has to come before r is dereferenced. Its message, with r.error(), is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(r.has_value()) << c.request << ": " << r.error();
    EXPECT_EQ(r->key, c.key) << c.request;
  }
}

TEST(Assets, BodiesAndContentTypes) {
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app-1a2b3c4d.js", "text/javascript; charset=utf-8"},
      {"fonts/face.woff2", "font/woff2"},
      {"a b.txt", "text/plain; charset=utf-8"},
      {"readme", "text/html; charset=utf-8"},  // no extension: told by its content
  };
  for (const auto& c : cases) {
    auto r = serve_asset(fixture_assets(), std::string("/") + c.file);
    ASSERT_TRUE(r.has_value()) << c.file;
    EXPECT_EQ(r->content_type, c.type) << c.file;
    EXPECT_EQ(r->body, fixture_file(c.file)) << c.file;  // binary bytes survive the round trip
  }
}

TEST(Assets, MissingPageIsTheOnlyFailure) {
  const auto& t = fixture_assets_no_page();
  // Shows that the table does serve files, so the failures below come from the absent page and not
  // from an empty table.
  ASSERT_TRUE(serve_asset(t, "/app.js").has_value());
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {"/settings", "asset not found: settings"},
      {"/", "asset not found: index.html"},
      {"/x%20y/", "asset not found: x y"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(t, c.request);
    ASSERT_FALSE(r.has_value()) << c.request;
    // The error names the decoded path without its outer slashes, so /x%20y/ is reported as x y,
    // while / is reported as index.html.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Assets, PolicyAllowsExactlyThePagesInlineScript) {
  const std::string csp(fixture_assets().csp);
  // SHA-256 of the inline script after the parser's CRLF normalisation.
  EXPECT_NE(csp.find("script-src 'self' 'sha256-/k7zqQ4CY2sUh9tdQYYSheJizo4Kmw4QQH8EYQ1U3m8='"),
            std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // The search text includes the directive name because the generated policy does allow
  // 'unsafe-inline' under style-src.
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
  for (const char* d : {"default-src 'self'", "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'"})
    EXPECT_NE(csp.find(d), std::string::npos) << d;
  // No page, no hash.
  EXPECT_EQ(std::string(fixture_assets_no_page().csp).find("sha256-"), std::string::npos);
}

TEST(Assets, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%2Fb%20c"), "a/b c");
  // An escape with non-hex digits or too few of them is kept as written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%7c%7C"), "||");
  EXPECT_EQ(percent_decode("%"), "%");
}

}  // namespace
}  // namespace tavo::platform
