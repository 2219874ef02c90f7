/*
 * Checks the embedded page files as a table, as content types picked from a path, and as replies
 * that reach a client over HTTP. The HTTP test runs a loopback host on a second thread and
 * compares replies with the files under VELMORA_WEB_DIST, so the built page must be on disk when
 * the tests run. It also compares those files with the direct result of decompress, which tells a
 * wrong record from a wrong reply. The entry page test needs no host and goes through serve_asset
 * alone.
 */
#include "frontend/embedded_assets.hpp"

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frontend/app_context.hpp"
#include "platform/shell/loopback_host.hpp"
#include "platform/shell/testing_client.hpp"

namespace velmora::frontend {
namespace {

// Appends path, which brings its own leading slash, and reads raw bytes. A file that cannot be
// opened gives an empty string, so the caller asserts that the result is not empty before
// comparing.
std::string dist_file(const std::string& path) {
  std::ifstream in(std::string(VELMORA_WEB_DIST) + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FrontendAssets, TableHoldsTheFifteenFiles) {
  auto table = embedded_asset_table();
  ASSERT_EQ(table.size(), 15u);
  // A multiset, because two files reduce to index.js once their hashes are cut off, and a set
  // would hide the loss of one.
  std::multiset<std::string> kinds;
  for (const auto& a : table) {
    ASSERT_TRUE(a.path.starts_with("/")) << a.path;
    auto name = std::string(a.path.substr(a.path.rfind('/') + 1));
    std::string stem = name.substr(0, name.rfind('.'));
    if (a.path.starts_with("/assets/")) {
      // <stem>-<8 hash characters>.<ext>
      auto dash = stem.rfind('-');
      ASSERT_NE(dash, std::string::npos) << a.path;
      EXPECT_EQ(stem.size() - dash - 1, 8u) << a.path;
      // Dropping the hash lets a rebuild with new hashes still match: index-free-1a2b3c4d.js has
      // its last dash at 10, 8 characters after it, and becomes index-free.js.
      kinds.insert(stem.substr(0, dash) + name.substr(name.rfind('.')));
    } else {
      kinds.insert(std::string(a.path));
    }
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{
                       "/index.html", "index-free.js", "index-free.css", "index.js", "index.js", "app.js", "webview.js",
                       "ADLaM-Display-Regular.ttf", "BravuraText.woff", "/gfx/favicon.ico", "/gfx/velmora logo.png",
                       "/gfx/light/wood.jpg", "/gfx/dark/wood.jpg", "overview-video-poster.webp",
                       "marrowby-audio-logo-yellow.webp"}));
}

TEST(FrontendAssets, ContentTypeByExtension) {
  // The .CSS row pins matching without regard to case; /dir.v2/file checks that a dot in a
  // directory name does not count as an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/a/b.js", "text/javascript; charset=utf-8"},
      {"/x.CSS", "text/css; charset=utf-8"},       {"/f.ttf", "font/ttf"},
      {"/f.woff", "font/woff"},                     {"/g/velmora logo.png", "image/png"},
      {"/w.jpg", "image/jpeg"},                     {"/p.webp", "image/webp"},
      {"/favicon.ico", "image/x-icon"},             {"/noext", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(FrontendAssets, EveryPathIsServedWithItsTypeAndBytes) {
  auto ctx = build_app_context({});
  ASSERT_TRUE(ctx);
  platform::shell::Shell shell(shell_config(*ctx));
  platform::shell::LoopbackHost host(shell);
  ASSERT_TRUE(host.start());
  std::thread loop([&] { host.run(); });
  std::map<std::string, std::string> headers = {{"Host", host.authority()}};
  for (const auto& a : embedded_asset_table()) {
    std::string path(a.path);
    std::string target;
    // A raw space would break the request line, so the logo's path is sent with %20 and must be
    // decoded before the lookup.
    for (char c : path) target += c == ' ' ? std::string("%20") : std::string(1, c);
    auto reply = platform::shell::testing::http_get(host.authority(), target, headers);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.content_type, content_type_for(path)) << path;
    auto expected = dist_file(path);
    ASSERT_FALSE(expected.empty()) << path;
    if (path == "/index.html") {
      EXPECT_NE(reply.body.find("__VELMORA__"), std::string::npos);  // the bridge is placed in front
    } else {
      EXPECT_EQ(reply.body, expected) << path;
    }
    auto direct = decompress(a);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, expected) << path;
  }
  EXPECT_EQ(platform::shell::testing::http_get(host.authority(), "/gfx/nothing.png", headers).status, 404);
  // %zz is not a valid escape, so the request is refused as malformed instead of being looked up
  // and missed.
  EXPECT_EQ(platform::shell::testing::http_get(host.authority(), "/gfx/bad%zz.png", headers).status, 400);
  // The loop thread uses host and shell, which are locals here, so it must be told to quit and
  // then joined before they are destroyed.
  host.run_on_main([&] { host.quit(0); });
  loop.join();
}

TEST(FrontendAssets, EntryPageRefersToItsOwnBuild) {
  auto page = serve_asset("index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  for (const auto& a : embedded_asset_table()) {
    std::string p(a.path);
    bool referenced = page->body.find(p) != std::string::npos;
    bool should = p.find("index-free-") != std::string::npos || p.find("ADLaM") != std::string::npos ||
                  p == "/gfx/favicon.ico" || p == "/gfx/velmora logo.png";
    // Compared in both directions: a missing reference fails, and so does a reference to a file
    // that belongs to another page.
    EXPECT_EQ(referenced, should) << p;
  }
  EXPECT_NE(page->body.find("[velmora:free]"), std::string::npos);
  EXPECT_NE(page->body.find("by Marrowby Audio&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;"), std::string::npos);
  EXPECT_FALSE(serve_asset("/nope.html"));
}

}  // namespace
}  // namespace velmora::frontend
