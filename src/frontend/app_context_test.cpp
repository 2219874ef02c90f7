/*
 * Checks the context built from given update settings, then the rule that only the main window's
 * page may call the listed shell commands and raise events. The first two tests compare plain
 * values. The capability test also makes a Shell from shell_config and sends it page messages as
 * JSON text, so the list is tried where it is applied.
 */
#include "frontend/app_context.hpp"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::frontend {
namespace {

TEST(FrontendAppContext, IdentityAndTheOneWindow) {
  // Passing settings instead of using the default argument keeps the build's own host and key out
  // of the test.
  auto ctx = build_app_context({});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->app.identifier, "com.velmora.free");
  EXPECT_EQ(ctx->app.name, "velmora free");
  EXPECT_EQ(ctx->app.version, "0.999.20");
  EXPECT_EQ(ctx->package.authors, "VELMORA Team");
  EXPECT_EQ(ctx->package.description, "VELMORA - Music Chord Application");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "[velmora free]");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(970, 380));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(600, 250));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_EQ(w.background_rgba, 0x595959ffu);
  // 32 * 32 pixels at 4 bytes each.
  EXPECT_EQ(ctx->default_icon_rgba.size(), 4096u);
  EXPECT_TRUE(ctx->updater.endpoints.empty());  // nothing remote is built in
}

TEST(FrontendAppContext, UpdaterSettings) {
  // A minisign public key text of our own making (152 base64 characters; made-up key bytes).
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJRWUhDQ2dwS2lzc0xTNHZNREV5TXpRMU5qYzRPVG83UEQwK1AwQkJRa05FUlVaSAo=";
  ASSERT_EQ(key.size(), 152u);
  EXPECT_TRUE(is_minisign_pubkey(key));
  // Still 152 characters of base64, so the refusal has to come from the decoded text and not from
  // the length.
  EXPECT_FALSE(is_minisign_pubkey(key.substr(0, 148) + "AAAA"));
  EXPECT_FALSE(is_minisign_pubkey("short"));

  // The host ends in a slash and the path starts with one; the endpoint expected below has just
  // one between them.
  auto ctx = build_app_context({"https://updates.invalid/", key});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->updater.endpoints, std::vector<std::string>{"https://updates.invalid/velmora-free/beta/1/latest-{{target}}.json"});
  EXPECT_EQ(ctx->updater.pubkey, key);
  EXPECT_EQ(ctx->updater.windows_install_mode, "passive");
  // Both settings are unusable, yet the context is still built, with the updater left empty.
  auto plain = build_app_context({"http://updates.invalid", "not a key"});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->updater.endpoints.empty());
  EXPECT_TRUE(plain->updater.pubkey.empty());
}

TEST(FrontendCapability, PageGetsExactlyTheListedShellCommands) {
  auto ctx = build_app_context({});
  ASSERT_TRUE(ctx);
  const auto& allowed = ctx->capability.allowed;
  EXPECT_EQ(ctx->capability.window_label, "main");
  // The exact size catches a command added or dropped that the samples below would miss. It is the
  // sum of the group counts in the table: 7 + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 26 + 5 + 1 + 1 + 4 +
  // 2.
  EXPECT_EQ(allowed.size(), 101u);
  for (const char* yes : {"shell:window.close", "shell:window.start_dragging", "shell:process.restart",
                          "shell:opener.open_url", "shell:updater.check", "shell:updater.install",
                          "shell:storage.load", "shell:storage.set"})
    EXPECT_TRUE(allowed.contains(yes)) << yes;
  for (const char* no : {"shell:window.minimize", "shell:process.exit", "shell:shell.execute", "shell:shell.spawn",
                         "shell:shell.kill", "shell:window.set_title"})
    EXPECT_FALSE(allowed.contains(no)) << no;

  // Through the shell: refused for "main" outside the list, and everything refused for another label.
  platform::shell::Shell shell(shell_config(*ctx));
  // Sends one invoke message and waits on the future for the reply, so a command that is not
  // answered would hang the test. cmd goes into the JSON unescaped and must contain no quotes.
  auto ask = [&](const char* label, const char* cmd) {
    std::promise<std::string> p;
    shell.handle_page_message(label, fmt::format(R"({{"kind":"invoke","id":1,"cmd":"{}"}})", cmd),
                              [&](std::string t) { p.set_value(t); });
    return nlohmann::json::parse(p.get_future().get());
  };
  EXPECT_EQ(ask("main", "shell:window.minimize")["error"], "shell command shell:window.minimize not allowed");
  EXPECT_EQ(ask("main", "shell:process.exit")["error"], "shell command shell:process.exit not allowed");
  EXPECT_EQ(ask("main", "shell:app.version")["value"], "0.999.20");
  // The same command that "main" may call is refused here, so the label alone decides.
  EXPECT_EQ(ask("other", "shell:app.version")["error"], "shell command shell:app.version not allowed");

  // Page events likewise: the main window's reach the listeners, another window's do not.
  int heard = 0;
  // heard is read straight after each message, so the test relies on listeners having run by the
  // time handle_page_message returns.
  shell.listen("splash-ready", [&](const nlohmann::json&) { ++heard; });
  shell.handle_page_message("other", R"({"kind":"emit","event":"splash-ready","payload":null})", {});
  EXPECT_EQ(heard, 0);
  shell.handle_page_message("main", R"({"kind":"emit","event":"splash-ready","payload":null})", {});
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace velmora::frontend
