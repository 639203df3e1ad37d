// Serving rules of the embedded front end, on a small table made here.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace {

// Owns the bytes behind an AssetTable: hashes are views into hash_texts and the assets point into
// blobs. A Table must therefore outlive what table() returns, and a copy of it would still refer
// to the strings of its source.
struct Table {
  std::vector<std::string> paths, blobs;
  std::vector<std::size_t> sizes;
  std::vector<shell::Asset> assets;
  std::vector<std::string_view> hashes;
  std::vector<std::string> hash_texts;

  explicit Table(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    for (auto& [p, body] : files) {
      std::string out(BrotliEncoderMaxCompressedSize(body.size()) + 16, '\0');
      size_t n = out.size();
      // n goes in as the room in out and comes back as the compressed length, which the resize
      // below uses to cut off the spare bytes.
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                            reinterpret_cast<const uint8_t*>(body.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
      out.resize(n);
      paths.push_back(p);
      blobs.push_back(out);
      sizes.push_back(body.size());
      // Only scripts get a hash, so hashes can be shorter than assets and the two do not share an
      // index.
      if (p.ends_with(".js")) hash_texts.push_back(shell::sha256_source(body));
    }
    // Runs after the first loop because a growing vector moves its strings, and the bytes of a
    // short string move with it; pointers taken earlier would dangle.
    for (std::size_t i = 0; i < paths.size(); ++i)
      assets.push_back({paths[i], {reinterpret_cast<const uint8_t*>(blobs[i].data()), blobs[i].size()}, sizes[i]});
    for (auto& h : hash_texts) hashes.push_back(h);
  }
  shell::AssetTable table() const { return {assets, hashes, {}}; }
};

// Built once on first use and kept to the end of the process, so an Asset pointer found in it can
// be used after the temporary table is gone.
const Table& site() {
  static const Table t({{"/index.html", "<!doctype html><p>home</p>"},
                        {"/about.html", "<p>about</p>"},
                        {"/docs/index.html", "<p>docs</p>"},
                        {"/assets/index-AbCd1234.js", "console.log(1)"},
                        {"/assets/index-AbCd1234.css", "p{}"},
                        {"/favicon.ico", std::string("\0\0\1\0", 4)}});
  return t;
}

// /about is found by adding .html and /docs by adding /index.html. A path that matches nothing
// gets the root index, even when it names an image. A missing slash at the front is supplied, as
// for favicon.ico.
TEST(AssetLookup, Order) {
  struct Case {
    const char* request;
    const char* served;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "/index.html"},
           {"/", "/index.html"},
           {"/index", "/index.html"},
           {"/index.html", "/index.html"},
           {"/about", "/about.html"},
           {"/docs", "/docs/index.html"},
           {"/docs/", "/index.html"},  // "/docs//index.html" misses: last fallback
           {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
           {"/ASSETS/index-AbCd1234.js", "/index.html"},  // letter case differs: not that entry
           {"/assets/index-AbCd1234.js/", "/index.html"},
           {"/no/such/file.png", "/index.html"},
           {"favicon.ico", "/favicon.ico"},
       }) {
    const shell::Asset* a = shell::find_asset(site().table(), c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
  }
}

TEST(AssetLookup, NotFoundOnlyWithoutAnIndex) {
  Table t(std::vector<std::pair<std::string, std::string>>{{"/a.js", "x"}});
  EXPECT_EQ(shell::find_asset(t.table(), "/b.js"), nullptr);
  EXPECT_EQ(shell::find_asset(t.table(), "/"), nullptr);
  EXPECT_NE(shell::find_asset(t.table(), "/a.js"), nullptr);
  EXPECT_EQ(shell::find_exact(t.table(), "/a.js/"), nullptr);
}

TEST(AssetLookup, DecompressesToTheOriginal) {
  const shell::Asset* a = shell::find_asset(site().table(), "/favicon.ico");
  ASSERT_NE(a, nullptr);
  auto body = shell::decompress(*a);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string("\0\0\1\0", 4));
  // A copy, so the shared table keeps its true size.
  shell::Asset broken = *a;
  broken.size += 1;  // a table whose length disagrees with its stream is refused
  EXPECT_FALSE(shell::decompress(broken));
}

// The extension is matched whatever its letter case, as in /LOGO.PNG, and only in the last path
// segment: the dot in /dir.d/file belongs to a folder, so the general type is given.
TEST(AssetLookup, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/index.html", "text/html"},
           {"/assets/index-AbCd1234.js", "text/javascript"},
           {"/a.mjs", "text/javascript"},
           {"/assets/index-AbCd1234.css", "text/css"},
           {"/qmlogo.svg", "image/svg+xml"},
           {"/favicon.ico", "image/vnd.microsoft.icon"},
           {"/assets/ibm-plex-sans-latin-400-normal-CDDApCn2.woff2", "font/woff2"},
           {"/assets/ibm-plex-sans-latin-400-normal-CDDApCn2.woff", "font/woff"},
           {"/LOGO.PNG", "image/png"},
           {"/data.json", "application/json"},
           {"/no-extension", "application/octet-stream"},
           {"/dir.d/file", "application/octet-stream"},
       })
    EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
}

// The hash goes after the sources script-src already has; the other directives and their order
// stay as they were.
TEST(AssetPolicy, ScriptHashesJoinScriptSrcOnly) {
  shell::Csp base = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'"}}};
  std::string csp = shell::csp_for_asset(base, site().table(), "/index.html");
  ASSERT_EQ(site().hashes.size(), 1u);
  EXPECT_EQ(csp, "default-src 'self'; script-src 'self' " + std::string(site().hashes[0]) + "; style-src 'self'");
}

TEST(AssetPolicy, InlineHashesOfTheServedDocument) {
  const std::string_view inline_sources[] = {"'sha256-inline'"};
  shell::InlineHashes inl[] = {{"/about.html", inline_sources}};
  auto table = site().table();
  table.inline_hashes = inl;
  shell::Csp base = {{"script-src", {"'self'"}}};
  EXPECT_EQ(shell::csp_for_asset(base, table, "/about.html"),
            "script-src 'self' " + std::string(site().hashes[0]) + " 'sha256-inline'");
  // /index.html has no entry in inline_hashes, so it gets the script hash alone.
  EXPECT_EQ(shell::csp_for_asset(base, table, "/index.html"), "script-src 'self' " + std::string(site().hashes[0]));
}

TEST(AssetPolicy, Sha256SourceOfAKnownText) {
  // sha256("abc") = ba7816bf...; base64 of it:
  EXPECT_EQ(shell::sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 32 hash bytes make 44 base64 characters; the 7 of sha256- and the two quotes bring that to 53.
  EXPECT_EQ(shell::sha256_source("abc").size(), 53u);
}

}  // namespace
