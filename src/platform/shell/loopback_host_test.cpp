#include "platform/shell/loopback_host.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/shell/testing_client.hpp"

namespace velmora::platform::shell {
namespace {

using testing::BridgeSocket;
using testing::http_get;

TEST(ShellRequestCheck, TokenHostAndOriginRules) {
  const std::string tok = "abc123";
  struct Case {
    const char* what;
    RequestFacts facts;
    RequestVerdict expected;
  };
  const Case cases[] = {
      {"a file", {"127.31.7.9:5000", std::nullopt, "/x"}, RequestVerdict::Allow},
            {"own origin", {"127.31.7.9:5000", "http://127.31.7.9:5000", "/"}, RequestVerdict::Allow},
      {"query token", {"127.31.7.9:5000", std::nullopt, "/?token=abc123"}, RequestVerdict::Authorised},
      {"bridge", {"127.31.7.9:5000", "http://127.31.7.9:5000", "/__velmora/ws?a=1&token=abc123"}, RequestVerdict::Authorised},
      {"wrong token", {"127.31.7.9:5000", std::nullopt, "/?token=abc12"}, RequestVerdict::StaleToken},
      {"empty token", {"127.31.7.9:5000", std::nullopt, "/?token="}, RequestVerdict::StaleToken},
      // The query is read as the page's script reads it.
      {"encoded name", {"127.31.7.9:5000", std::nullopt, "/?%74oken=X"}, RequestVerdict::StaleToken},
      {"encoded name, upper hex", {"127.31.7.9:5000", std::nullopt, "/?%74%6F%6B%65%6E=X"}, RequestVerdict::StaleToken},
      {"encoded name, own token", {"127.31.7.9:5000", std::nullopt, "/?%74oken=abc123"}, RequestVerdict::Authorised},
      {"encoded value", {"127.31.7.9:5000", std::nullopt, "/?token=abc%31%323"}, RequestVerdict::Authorised},
      {"name without a value", {"127.31.7.9:5000", std::nullopt, "/?x=1&%74oken"}, RequestVerdict::StaleToken},
      {"a second, other token", {"127.31.7.9:5000", std::nullopt, "/?token=abc123&token=X"}, RequestVerdict::StaleToken},
      {"a first, other token", {"127.31.7.9:5000", std::nullopt, "/?token=X&token=abc123"}, RequestVerdict::StaleToken},
      {"plus is a space", {"127.31.7.9:5000", std::nullopt, "/?token=abc+123"}, RequestVerdict::StaleToken},
      {"another name", {"127.31.7.9:5000", std::nullopt, "/?+token=X&tokens=X&%2574oken=X"}, RequestVerdict::Allow},
      {"a bare percent", {"127.31.7.9:5000", std::nullopt, "/?a=%&token=abc123%"}, RequestVerdict::StaleToken},
      {"foreign host", {"evil.example:5000", std::nullopt, "/?token=abc123"}, RequestVerdict::Refuse},
      {"other port", {"127.31.7.9:5001", std::nullopt, "/"}, RequestVerdict::Refuse},
      {"foreign origin", {"127.31.7.9:5000", "http://evil.example", "/?token=abc123"}, RequestVerdict::Refuse},
      {"other port's origin", {"127.31.7.9:5000", "http://127.31.7.9:8080", "/"}, RequestVerdict::Refuse},
      {"null origin", {"127.31.7.9:5000", "null", "/"}, RequestVerdict::Refuse},
      // 127.0.0.1 and localhost are addresses any local user can serve on: another user's page
      // there is no page of this run, whatever its port.
      {"127.0.0.1 host", {"127.0.0.1:5000", std::nullopt, "/"}, RequestVerdict::Refuse},
      {"localhost host", {"localhost:5000", std::nullopt, "/?token=abc123"}, RequestVerdict::Refuse},
      {"127.0.0.1 origin", {"127.31.7.9:5000", "http://127.0.0.1:5000", "/__velmora/ws?token=abc123"}, RequestVerdict::Refuse},
      {"localhost origin", {"127.31.7.9:5000", "http://localhost:5000", "/__velmora/ws?token=abc123"}, RequestVerdict::Refuse},
      {"another address", {"127.31.7.10:5000", std::nullopt, "/?token=abc123"}, RequestVerdict::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(check_request(c.facts, "127.31.7.9:5000", tok), c.expected) << c.what;
  EXPECT_EQ(check_request({"127.31.7.9:5000", std::nullopt, "/?token="}, "127.31.7.9:5000", ""), RequestVerdict::Refuse);
  EXPECT_EQ(check_request({"", std::nullopt, "/"}, "", tok), RequestVerdict::Refuse) << "not started";
}

TEST(ShellQueryValues, DecodeAsTheBrowserDoes) {
  EXPECT_EQ(query_values("/?a=1&%74oken=x%2By+z&&token", "token"), (std::vector<std::string>{"x+y z", ""}));
  EXPECT_EQ(query_values("/?a=%zz%4", "a"), std::vector<std::string>{"%zz%4"});
  EXPECT_EQ(query_values("/token=x", "token"), std::vector<std::string>{});
}

TEST(ShellPercentDecode, Cases) {
  EXPECT_EQ(percent_decode("/gfx/velmora%20logo.png"), "/gfx/velmora logo.png");
  EXPECT_EQ(percent_decode("/plain"), "/plain");
  EXPECT_EQ(percent_decode("/%41%62"), "/Ab");
  EXPECT_EQ(percent_decode("/bad%2"), std::nullopt);
  EXPECT_EQ(percent_decode("/bad%zz"), std::nullopt);
  EXPECT_EQ(percent_decode("/nul%00"), std::nullopt);
}

TEST(ShellRandomToken, FreshAndLong) {
  auto a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

TEST(ShellInjectBridge, PutsTheScriptFirstInHead) {
  EXPECT_EQ(inject_bridge("<html><HEAD><title>x</title>", "S"), "<html><HEAD><script>S</script><title>x</title>");
  EXPECT_EQ(inject_bridge("<p>", "S"), "<script>S</script><p>");
}

// A running loopback host with a few fake files, its main loop on a thread.
class ShellLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellConfig cfg;
    cfg.app = {"com.velmora.test", "test", "1.2.3"};
    cfg.windows.push_back(WindowConfig{.label = "main", .page = "index.html", .visible = false});
    cfg.capability = {"main", {"shell:app.version", "shell:event.emit"}};
    cfg.files = [](std::string_view path) -> std::optional<ServedFile> {
      if (path == "/index.html") return ServedFile{"text/html; charset=utf-8", "<html><head></head><body>hi</body></html>"};
      if (path == "/gfx/a b.png") return ServedFile{"image/png", std::string("\x89PNG", 4)};
      return std::nullopt;
    };
    shell_ = std::make_unique<Shell>(std::move(cfg));
    shell_->set_invoke_handler([this](InvokeMessage& m) {
      if (m.command == "echo") {
        m.responder.resolve(std::get<nlohmann::json>(m.payload));
        return true;
      }
      if (m.command == "connection") {
        m.responder.resolve(m.connection);
        return true;
      }
      if (m.command == "ordered") {
        m.responder.resolve_json(std::get<nlohmann::json>(m.payload).value("text", std::string()));
        return true;
      }
      if (m.command == "slow_async") {
        auto r = m.responder;
        shell_->spawn_task([this, r] {
          release_.get_future().wait();
          r.resolve_json("\"late\"");
        });
        return true;
      }
      return false;
    });
    host_ = std::make_unique<LoopbackHost>(*shell_);
    ASSERT_TRUE(host_->start());
    loop_ = std::thread([this] { host_->run(); });
  }
  void TearDown() override {
    host_->run_on_main([this] { host_->quit(0); });
    loop_.join();
    host_.reset();
    shell_.reset();
  }
  std::map<std::string, std::string> good() const {
    return {{"Host", host_->authority()},
            {"Origin", host_->origin()}};
  }
  std::string bridge() const { return testing::bridge_path(host_->token()); }
  nlohmann::json call(BridgeSocket& ws, int id, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    ws.send(nlohmann::json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return nlohmann::json::parse(ws.receive());
  }

  std::unique_ptr<Shell> shell_;
  std::unique_ptr<LoopbackHost> host_;
  std::thread loop_;
  std::promise<void> release_;
};

TEST_F(ShellLoopback, ShellServesFilesToItsOwnOriginAndSetsNoCookie) {
  const auto at = host_->authority();
  std::string host = host_->authority();
  EXPECT_EQ(host_->address(), fmt::format("http://{}/?token={}", at, host_->token()));

  // The printed address serves the page itself (its script keeps the token); nothing is stored
  // in a cookie, which every other port of this host would be sent.
  for (const std::string target : {"/?token=" + host_->token(), std::string("/")}) {
    auto page = http_get(at, target, {{"Host", host}});
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(page.set_cookie.empty()) << target;
    EXPECT_NE(page.body.find("<head><script>"), std::string::npos);
    EXPECT_NE(page.body.find("__VELMORA__"), std::string::npos);
    EXPECT_EQ(page.body.find(host_->token()), std::string::npos) << "the token is never part of a file";
  }

  auto img = http_get(at, "/gfx/a%20b.png", good());
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.content_type, "image/png");
  EXPECT_EQ(img.body, std::string("\x89PNG", 4));

  EXPECT_EQ(http_get(at, "/missing.js", good()).status, 404);
  auto foreign_host = good();
  foreign_host["Host"] = fmt::format("evil.example:{}", host_->port());
  EXPECT_EQ(http_get(at, "/", foreign_host).status, 403);
  auto foreign_origin = good();
  foreign_origin["Origin"] = "http://evil.example";
  EXPECT_EQ(http_get(at, "/", foreign_origin).status, 403);
}

// A page of an earlier run names its old token. A browser's page load is answered with a short
// page that says what happened and nothing else; any other request with a bare "forbidden".
TEST_F(ShellLoopback, ShellRefusedPageLoadsTellOfARestart) {
  const auto at = host_->authority();
  std::map<std::string, std::string> browser = {{"Host", host_->authority()},
                                                {"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"},
                                                {"Sec-Fetch-Dest", "document"}};
  auto stale = http_get(at, "/?token=0123456789abcdef", browser);
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.content_type, "text/html; charset=utf-8");
  EXPECT_NE(stale.body.find("velmora was started again. Its new address is in the terminal where it runs."),
            std::string::npos)
      << stale.body;
  EXPECT_EQ(stale.body.find(std::to_string(host_->port())), std::string::npos);
  EXPECT_EQ(stale.body.find(host_->host_address()), std::string::npos);
  EXPECT_EQ(stale.body.find(host_->token()), std::string::npos);
  // A token named in percent escapes is a token: a link cannot plant one the host would not check.
  EXPECT_EQ(http_get(at, "/?%74oken=0123456789abcdef", browser).body, stale.body);
  EXPECT_EQ(http_get(at, "/?%74oken=" + host_->token(), browser).status, 200);

  // A wrong Host or Origin is no page of an earlier run: a bare refusal, not the restart's words.
  auto rebound = browser;
  rebound["Host"] = fmt::format("evil.example:{}", host_->port());
  auto foreign = browser;
  foreign["Origin"] = "http://evil.example";
  for (const auto& headers : {rebound, foreign}) {
    auto r = http_get(at, "/?token=0123456789abcdef", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "forbidden");
  }

  auto plain = http_get(at, "/?token=0123456789abcdef", {{"Host", host_->authority()}});
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "forbidden");
}

TEST_F(ShellLoopback, ShellSocketRefusesAForeignPage) {
  const auto at = host_->authority();
  auto no_origin = good();
  no_origin.erase("Origin");
  auto foreign = good();
  foreign["Origin"] = "http://evil.example";
  EXPECT_FALSE(BridgeSocket(at, no_origin, bridge()).ok());
  EXPECT_FALSE(BridgeSocket(at, foreign, bridge()).ok());
  EXPECT_FALSE(BridgeSocket(at, good()).ok()) << "no token";
  EXPECT_FALSE(BridgeSocket(at, good(), testing::bridge_path("nope")).ok());
  // What another local server could have learnt from a cookie opens nothing: the token counts only
  // in the socket's address.
  auto with_cookie = good();
  with_cookie["Cookie"] = "velmora-token=" + host_->token();
  EXPECT_FALSE(BridgeSocket(at, with_cookie).ok());
  EXPECT_TRUE(BridgeSocket(at, good(), bridge()).ok());
}

TEST_F(ShellLoopback, ShellBridgeCarriesCommandsAndEvents) {
  BridgeSocket ws(host_->authority(), good(), bridge());
  ASSERT_TRUE(ws.ok());

  auto echo = call(ws, 1, "echo", {{"a", 1}});
  EXPECT_EQ(echo, (nlohmann::json{{"kind", "reply"}, {"id", 1}, {"ok", true}, {"value", {{"a", 1}}}}));

  for (std::string name : {"nope", "echo ", "Echo"}) {
    auto r = call(ws, 2, name);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Command " + name + " not found");
  }

  EXPECT_EQ(call(ws, 3, "shell:app.version")["value"], "1.2.3");

  // A result reaches the page with its keys in the order the command wrote them; a text that is
  // no JSON arrives as null.
  const std::pair<std::string, std::string> results[] = {
      {R"([{"name":"b","id":2,"author":null},{"z":{"y":1,"x":0.1}}])",
       R"([{"name":"b","id":2,"author":null},{"z":{"y":1,"x":0.1}}])"},
      {"{\"a\":", "null"},
      {"", "null"},
  };
  for (const auto& [text, sent] : results) {
    ws.send(nlohmann::json{{"kind", "invoke"}, {"id", 7}, {"cmd", "ordered"}, {"args", {{"text", text}}}}.dump());
    EXPECT_EQ(ws.receive(), R"({"kind":"reply","id":7,"ok":true,"value":)" + sent + "}") << text;
  }
  auto refused = call(ws, 4, "shell:process.exit");
  EXPECT_EQ(refused["error"], "shell command shell:process.exit not allowed");

  // A page event reaches a back-end listener once; a back-end event reaches the page.
  std::promise<nlohmann::json> got;
  int calls = 0;
  shell_->once("splash-ready", [&](const nlohmann::json& p) {
    ++calls;
    got.set_value(p);
  });
  ws.send(R"({"kind":"emit","event":"splash-ready","payload":null})");
  ws.send(R"({"kind":"emit","event":"splash-ready","payload":null})");
  EXPECT_TRUE(got.get_future().get().is_null());
  ASSERT_TRUE(shell_->emit("app-menu", {{"id", "x"}}));
  EXPECT_EQ(nlohmann::json::parse(ws.receive()),
            (nlohmann::json{{"kind", "event"}, {"event", "app-menu"}, {"payload", {{"id", "x"}}}}));
  EXPECT_EQ(calls, 1);
}

// Each socket is a connection of its own; when one closes, the shell hears of it on the main loop
// after the messages it sent, and the other keeps its number and its socket.
TEST_F(ShellLoopback, ShellTellsWhichConnectionClosed) {
  // Written on the main loop, also after this test's sockets are gone.
  struct Seen {
    std::vector<std::string> order;
    std::promise<std::uint64_t> first_closed;
    bool told = false;
  };
  auto seen = std::make_shared<Seen>();
  shell_->set_invoke_handler([seen](InvokeMessage& m) {
    seen->order.push_back(fmt::format("{} {}", m.command, m.connection));
    m.responder.resolve(m.connection);
    return true;
  });
  shell_->set_connection_closed_handler([seen](std::uint64_t c) {
    seen->order.push_back(fmt::format("closed {}", c));
    if (!std::exchange(seen->told, true)) seen->first_closed.set_value(c);
  });
  auto a = std::make_unique<BridgeSocket>(host_->authority(), good(), bridge());
  BridgeSocket b(host_->authority(), good(), bridge());
  ASSERT_TRUE(a->ok() && b.ok());
  const std::uint64_t id_a = call(*a, 1, "who")["value"];
  const std::uint64_t id_b = call(b, 1, "who")["value"];
  EXPECT_NE(id_a, 0u);
  EXPECT_NE(id_b, 0u);
  EXPECT_NE(id_a, id_b);
  a->send(nlohmann::json{{"kind", "invoke"}, {"id", 2}, {"cmd", "last"}, {"args", {}}}.dump());
  a.reset();
  auto got = seen->first_closed.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), id_a);
  EXPECT_EQ(call(b, 2, "who")["value"], id_b);
  // The main loop wrote `order`; the call above was answered after it on the same loop.
  const std::vector<std::string> expected = {fmt::format("who {}", id_a), fmt::format("who {}", id_b),
                                             fmt::format("last {}", id_a), fmt::format("closed {}", id_a),
                                             fmt::format("who {}", id_b)};
  EXPECT_EQ(seen->order, expected);
}

TEST_F(ShellLoopback, ShellAsyncCommandDoesNotBlockTheMainQueue) {
  BridgeSocket ws(host_->authority(), good(), bridge());
  ASSERT_TRUE(ws.ok());
  ws.send(nlohmann::json{{"kind", "invoke"}, {"id", 10}, {"cmd", "slow_async"}, {"args", {}}}.dump());
  // The async task waits for release_; a later synchronous call still answers first.
  auto echo = call(ws, 11, "echo", 5);
  EXPECT_EQ(echo["id"], 11);
  release_.set_value();
  auto late = nlohmann::json::parse(ws.receive());
  EXPECT_EQ(late["id"], 10);
  EXPECT_EQ(late["value"], "late");
}

// A raw connection for requests the client helpers cannot make (idle, duplicate headers).
struct RawConnection {
  // One context for all raw connections, so each costs a single descriptor.
  static boost::asio::io_context& shared_io() {
    static boost::asio::io_context io;
    return io;
  }
  explicit RawConnection(const std::string& authority) : socket(shared_io()) {
    socket.connect(testing::endpoint_of(authority), ec);
  }
  std::string request(const std::string& text) {
    boost::asio::write(socket, boost::asio::buffer(text), ec);
    std::string got;
    char buf[4096];
    for (;;) {
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec || got.find("\r\n\r\n") != std::string::npos) break;
    }
    return got;
  }
  // True when the host has closed this connection (a read ends with end of stream).
  bool closed_by_host() {
    char c;
    socket.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  boost::asio::ip::tcp::socket socket;
  boost::beast::error_code ec;
};

TEST_F(ShellLoopback, ShellDeeplyNestedMessagesAreDroppedAndTheHostLives) {
  BridgeSocket ws(host_->authority(), good(), bridge());
  ASSERT_TRUE(ws.ok());
  const std::string deep = std::string(75000, '[') + std::string(75000, ']');
  ws.send(R"({"kind":"invoke","id":)" + deep + R"(,"cmd":"echo","args":{}})");
  ws.send(R"({"kind":"invoke","id":1,"cmd":"echo","args":)" + deep + "}");
  ws.send(R"({"kind":"emit","event":"splash-ready","payload":)" + deep + "}");
  // Dropped without an answer; the next call is answered as usual.
  EXPECT_EQ(call(ws, 2, "echo", {{"a", 1}})["id"], 2);
}

TEST_F(ShellLoopback, ShellDuplicateHostHeadersAreRefused) {
  RawConnection c(host_->authority());
  auto reply = c.request(
      fmt::format("GET /?token={} HTTP/1.1\r\nHost: {}\r\nHost: evil.example\r\n\r\n", host_->token(), host_->authority()));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
}

TEST_F(ShellLoopback, ShellRefusedConnectionsAreClosedAtOnce) {
  RawConnection c(host_->authority());
  auto reply = c.request(fmt::format("GET /?token=stale HTTP/1.1\r\nHost: {}\r\n\r\n", host_->authority()));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
  EXPECT_TRUE(c.closed_by_host());
}

TEST_F(ShellLoopback, ShellIdleConnectionsWithoutTokenCannotLockThePageOut) {
  // Far more idle connections than may wait without the token: the oldest are closed, and a
  // request with the token is still served.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<RawConnection>(host_->authority()));
  EXPECT_EQ(http_get(host_->authority(), "/", good()).status, 200);
  EXPECT_TRUE(idle.front()->closed_by_host());
}

// Well-formed requests for the page's files (which need no token) keep a connection counted
// as waiting for the token: another local user's idle keep-alive connections stay bounded. A
// connection that presented this run's token is not closed for them.
TEST(ShellLoopbackLimits, ShellKeepAliveConnectionsWithoutTheTokenStayBounded) {
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.files = [](std::string_view) -> std::optional<ServedFile> { return ServedFile{"text/plain", "x"}; };
  Shell shell(std::move(cfg));
  LoopbackOptions options;
  options.max_unauthenticated = 4;
  LoopbackHost host(shell, options);
  ASSERT_TRUE(host.start());
  std::thread loop([&] { host.run(); });
  auto get = [&](const std::string& target) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, host.authority());
  };
  RawConnection page(host.authority());
  EXPECT_TRUE(page.request(get("/app.js?token=" + host.token())).starts_with("HTTP/1.1 200")) << "the page's own";
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<RawConnection>(host.authority()));
    // Answered, so the host has accepted it (and made room for it) before the next one comes.
    ASSERT_TRUE(idle.back()->request(get("/app.js")).starts_with("HTTP/1.1 200")) << i;
  }
  // The six oldest made room for the four latest, which are still served.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(idle[i]->closed_by_host()) << i;
  for (int i = 6; i < 10; ++i) EXPECT_TRUE(idle[i]->request(get("/app.js")).starts_with("HTTP/1.1 200")) << i;
  EXPECT_TRUE(page.request(get("/app.js")).starts_with("HTTP/1.1 200"));
  host.run_on_main([&] { host.quit(0); });
  loop.join();
}

// Keeps the host's refusal lines (installed once for this test program).
class RefusalLog final : public core::log::Logger {
 public:
  static RefusalLog* install() {
    static RefusalLog* installed = [] {
      auto owned = std::make_unique<RefusalLog>();
      RefusalLog* raw = owned.get();
      return core::log::set_logger(std::move(owned)) ? raw : nullptr;
    }();
    core::log::set_max_level(core::log::Level::Info);
    if (installed) installed->take();
    return installed;
  }
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    if (!std::string_view(r.message).starts_with("[webview] refused")) return;
    std::lock_guard lock(mutex_);
    lines_.emplace_back(r.message);
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A tab of an earlier run retries its socket every 2 s: the terminal hears of it once, and again
// when the refused request differs or after a page got in.
TEST_F(ShellLoopback, ShellRepeatedRefusalsAreLoggedOnce) {
  RefusalLog* log = RefusalLog::install();
  if (!log) GTEST_SKIP() << "another logger is installed";
  const auto at = host_->authority();
  const std::string stale = testing::bridge_path("0123456789abcdef");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(BridgeSocket(at, good(), stale).ok());
  auto foreign = good();
  foreign["Origin"] = "http://evil.example";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(BridgeSocket(at, foreign, bridge()).ok());
  EXPECT_FALSE(BridgeSocket(at, good(), testing::bridge_path("fedcba9876543210")).ok());
  EXPECT_FALSE(BridgeSocket(at, good(), stale).ok());
  // Every refusal above was answered before its socket returned: the lines are all written.
  EXPECT_EQ(log->take(), (std::vector<std::string>{
                             "[webview] refused a request for /__velmora/ws (a token other than this run's)",
                             "[webview] refused a request for /__velmora/ws (Host or Origin check)",
                             "[webview] refused a request for /__velmora/ws (a token other than this run's)",
                         }));
  // A page got in: the old tab's next refusal is news again, once.
  EXPECT_TRUE(BridgeSocket(at, good(), bridge()).ok());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(BridgeSocket(at, good(), stale).ok());
  EXPECT_EQ(log->take(), std::vector<std::string>{
                             "[webview] refused a request for /__velmora/ws (a token other than this run's)"});
}

// Every run serves on a port no earlier run had. The kernel offers free ports of its local range:
// with all but every fourth of them listed as used, the host must pass over the listed ones it is
// offered (about half) and take an unlisted one.
TEST(ShellLoopbackPorts, ShellPassesOverThePortsOfEarlierRuns) {
  unsigned lo = 32768, hi = 60999;
  if (auto range = std::ifstream("/proc/sys/net/ipv4/ip_local_port_range")) range >> lo >> hi;
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  Shell shell(std::move(cfg));
  for (int run = 0; run < 8; ++run) {
    LoopbackOptions options;
    for (unsigned p = lo; p <= hi; ++p)
      if (p % 4 != 1) options.avoid_ports.insert(static_cast<std::uint16_t>(p));
    LoopbackHost host(shell, options);
    ASSERT_TRUE(host.start());
    EXPECT_FALSE(options.avoid_ports.contains(host.port())) << host.port();
    EXPECT_EQ(http_get(host.authority(), "/", {{"Host", host.authority()}}).status, 404);
  }
  // With every port of the range used before, the host says so instead of reusing one.
  LoopbackOptions full;
  for (unsigned p = lo; p <= hi; ++p) full.avoid_ports.insert(static_cast<std::uint16_t>(p));
  LoopbackHost host(shell, full);
  auto r = host.start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no free port that no earlier run served on"), std::string::npos) << r.error();
}

TEST(ShellLoopbackOrigin, RandomAddressesAreLoopbackAndNeverTheCommonOne) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string a = random_loopback_address();
    boost::system::error_code ec;
    const auto v4 = boost::asio::ip::make_address_v4(a, ec);
    ASSERT_FALSE(ec) << a;
    EXPECT_TRUE(v4.is_loopback()) << a;
    EXPECT_NE(a, "127.0.0.1");
    const auto last = v4.to_bytes()[3];
    EXPECT_TRUE(last != 0 && last != 255) << a;
    seen.insert(a);
  }
  EXPECT_GT(seen.size(), 1990u) << "24 random bits: repeats are rare";
}

// Another local user served a page (with a service worker) on 127.0.0.1:P, and holds every other
// free port, so that the kernel's next free port is P (here the run is simply given P). The run
// serves on an origin of its own all the same: the other user's server keeps answering at its
// origin, which never reaches this run's bridge, and a page there naming this run's token is
// refused by the host.
TEST(ShellLoopbackOrigin, AnotherUsersOriginOnTheSteeredPortIsNeverThisRuns) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::acceptor theirs(io, net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t steered = theirs.local_endpoint().port();
  const std::string their_authority = fmt::format("127.0.0.1:{}", steered);

  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.files = [](std::string_view) -> std::optional<ServedFile> { return ServedFile{"text/plain", "x"}; };
  Shell shell(std::move(cfg));
  std::set<std::string> origins;
  for (int run = 0; run < 3; ++run) {
    LoopbackOptions options;
    options.port = steered;
    LoopbackHost host(shell, options);
    ASSERT_TRUE(host.start());
    EXPECT_EQ(host.port(), steered);
    EXPECT_NE(host.host_address(), "127.0.0.1");
    EXPECT_NE(host.origin(), "http://" + their_authority);
    EXPECT_TRUE(host.address().starts_with(host.origin() + "/?token=")) << host.address();
    origins.insert(host.origin());
    // The other user's origin is still theirs: a connection there reaches their socket.
    net::ip::tcp::socket to_theirs(io);
    to_theirs.connect(theirs.local_endpoint());
    net::ip::tcp::socket accepted = theirs.accept();
    EXPECT_TRUE(accepted.is_open());
    // A request relayed from their origin (their worker's, say) is refused by this run's host.
    std::map<std::string, std::string> from_theirs = {{"Host", their_authority}, {"Origin", "http://" + their_authority}};
    EXPECT_FALSE(BridgeSocket(host.authority(), from_theirs, testing::bridge_path(host.token())).ok());
    EXPECT_EQ(http_get(host.authority(), "/?token=" + host.token(), {{"Host", their_authority}}).status, 403);
    std::map<std::string, std::string> own = {{"Host", host.authority()}, {"Origin", host.origin()}};
    EXPECT_TRUE(BridgeSocket(host.authority(), own, testing::bridge_path(host.token())).ok());
  }
  EXPECT_EQ(origins.size(), 3u) << "every run has an origin of its own";
}

// No other socket shares the run's address and port: one that asks for address reuse cannot bind
// beside it, so it cannot take over the origin while the run serves.
TEST(ShellLoopbackOrigin, NoOtherSocketSharesTheRunsAddress) {
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  Shell shell(std::move(cfg));
  LoopbackHost host(shell);
  ASSERT_TRUE(host.start());
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::acceptor other(io);
  boost::system::error_code ec;
  other.open(net::ip::tcp::v4(), ec);
  ASSERT_FALSE(ec);
  other.set_option(net::socket_base::reuse_address(true), ec);
  other.bind(testing::endpoint_of(host.authority()), ec);
  EXPECT_EQ(ec, net::error::address_in_use) << ec.message();
}

TEST_F(ShellLoopback, ShellKeepsAcceptingAfterRunningOutOfDescriptors) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  RawConnection warm(host_->authority());  // the raw connections' context takes its descriptors now
  int open_now = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_now;
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open_now + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    // Each connection costs this process two descriptors (the client's and the host's): the host's
    // accepts fail with "too many open files" long before the clients stop connecting.
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 100; ++i) {
      auto c = std::make_unique<RawConnection>(host_->authority());
      if (c->ec) break;
      flood.push_back(std::move(c));
    }
    EXPECT_GT(flood.size(), 20u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the host hit the limit
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The flood is gone: the host accepts again (after its short back-off).
  EXPECT_EQ(http_get(host_->authority(), "/", good()).status, 200);
}

TEST(ShellLoopbackLimits, ShellAClientThatStopsReadingIsDisconnected) {
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.capability = {"main", {}};
  Shell shell(std::move(cfg));
  LoopbackOptions options;
  options.max_queued_bytes = 1024 * 1024;
  LoopbackHost host(shell, options);
  ASSERT_TRUE(host.start());
  std::thread loop([&] { host.run(); });
  std::map<std::string, std::string> headers = {{"Host", host.authority()},
                                                {"Origin", host.origin()}};
  BridgeSocket ws(host.authority(), headers, testing::bridge_path(host.token()));
  ASSERT_TRUE(ws.ok());
  // 50 MiB of events to a page that reads nothing until the end.
  const std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(shell.emit("spectrum", chunk));
  std::size_t received = 0;
  try {
    for (;;) received += ws.receive().size();
  } catch (const std::exception&) {
  }
  // What the kernel's socket buffers held, at most: far less than was sent.
  EXPECT_LT(received, std::size_t{24} * 1024 * 1024);
  host.run_on_main([&] { host.quit(0); });
  loop.join();
}

TEST(ShellLoopbackLimits, ShellPipelinedLargeMessagesWaitInTheSocketNotInMemory) {
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.capability = {"main", {}};
  Shell shell(std::move(cfg));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  shell.set_invoke_handler([&](InvokeMessage& m) {
    // "hold" keeps the main loop busy, as a slow command does, while the page keeps sending.
    if (m.command == "hold") released.wait();
    const auto& args = std::get<nlohmann::json>(m.payload);
    m.responder.resolve(args.is_object() ? args.value("blob", std::string()).size() : 0);
    return true;
  });
  LoopbackOptions options;
  options.max_inbound_queued_bytes = 2 * 1024 * 1024;
  LoopbackHost host(shell, options);
  ASSERT_TRUE(host.start());
  std::thread loop([&] { host.run(); });
  std::map<std::string, std::string> headers = {{"Host", host.authority()},
                                                {"Origin", host.origin()}};
  BridgeSocket ws(host.authority(), headers, testing::bridge_path(host.token()));
  ASSERT_TRUE(ws.ok());

  // 48 MiB of pipelined calls behind one that blocks the main loop.
  constexpr int kBig = 48;
  const std::string blob(1024 * 1024, 'x');
  std::atomic<bool> all_sent = false;
  std::thread writer([&] {
    ws.send(nlohmann::json{{"kind", "invoke"}, {"id", 0}, {"cmd", "hold"}, {"args", {}}}.dump());
    for (int i = 1; i <= kBig; ++i)
      ws.send(nlohmann::json{{"kind", "invoke"}, {"id", i}, {"cmd", "big"}, {"args", {{"blob", blob}}}}.dump());
    all_sent = true;
  });
  // The host stops reading at its cap (or, unbounded, takes in everything).
  for (int i = 0; i < 20000 && host.inbound_figures().pauses == 0 && !all_sent; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(all_sent) << "the writer got everything out while nothing was handled";
  release.set_value();
  writer.join();

  // Every call is still answered, in order.
  for (int i = 0; i <= kBig; ++i) {
    auto reply = nlohmann::json::parse(ws.receive());
    EXPECT_EQ(reply["id"], i);
    EXPECT_EQ(reply["value"], i == 0 ? 0u : blob.size());
  }
  const InboundFigures figures = host.inbound_figures();
  EXPECT_GE(figures.pauses, 1u);
  // Held at once: at most the cap plus the message that crossed it.
  EXPECT_LE(figures.peak_bytes, options.max_inbound_queued_bytes + blob.size() + 4096);
  for (int i = 0; i < 10000 && host.inbound_figures().queued_bytes != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(host.inbound_figures().queued_bytes, 0u);
  host.run_on_main([&] { host.quit(0); });
  loop.join();
}

// A main loop busy with one page's flood (here: stuck on its first call) still takes another
// page's watchdog answer as it arrives, and the flood's calls are all answered afterwards.
TEST(ShellLoopbackLimits, ShellArrivalCommandsCountWhileTheMainLoopIsBusy) {
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.capability = {"main", {}};
  cfg.arrival_commands = {"vouch"};
  Shell shell(std::move(cfg));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> vouched = 0;
  std::atomic<bool> vouched_on_main = false;
  std::thread::id main_thread;
  shell.set_invoke_handler([&](InvokeMessage& m) {
    if (m.command == "hold") released.wait();
    if (m.command == "vouch") {
      vouched_on_main = std::this_thread::get_id() == main_thread;
      vouched.fetch_add(1);
    }
    m.responder.resolve(m.command);
    return true;
  });
  LoopbackHost host(shell);
  ASSERT_TRUE(host.start());
  std::thread loop([&] { host.run(); });
  main_thread = loop.get_id();
  std::map<std::string, std::string> headers = {{"Host", host.authority()},
                                                {"Origin", host.origin()}};
  BridgeSocket flood(host.authority(), headers, testing::bridge_path(host.token()));
  BridgeSocket page(host.authority(), headers, testing::bridge_path(host.token()));
  ASSERT_TRUE(flood.ok() && page.ok());
  constexpr int kFlood = 2000;
  flood.send(nlohmann::json{{"kind", "invoke"}, {"id", 0}, {"cmd", "hold"}}.dump());
  for (int i = 1; i <= kFlood; ++i) flood.send(nlohmann::json{{"kind", "invoke"}, {"id", i}, {"cmd", "get"}}.dump());

  // The answer is taken and acknowledged while the main loop is still stuck.
  page.send(nlohmann::json{{"kind", "invoke"}, {"id", 7}, {"cmd", "vouch"}, {"args", {{"queryId", 1}}}}.dump());
  auto reply = nlohmann::json::parse(page.receive());
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["value"], "vouch");
  EXPECT_EQ(vouched.load(), 1);
  EXPECT_FALSE(vouched_on_main.load());
  EXPECT_EQ(host.inbound_figures().on_arrival, 1u);

  release.set_value();
  for (int i = 0; i <= kFlood; ++i) EXPECT_EQ(nlohmann::json::parse(flood.receive())["id"], i);
  // A message that only mentions the name (not a call of it) goes the usual way.
  page.send(nlohmann::json{{"kind", "invoke"}, {"id", 8}, {"cmd", "get"}, {"args", {{"note", "vouch"}}}}.dump());
  EXPECT_EQ(nlohmann::json::parse(page.receive())["value"], "get");
  EXPECT_EQ(host.inbound_figures().on_arrival, 1u);
  host.run_on_main([&] { host.quit(0); });
  loop.join();
}

// Many sockets sending large messages at once while nothing is handled: what the host holds stays
// near the bound over all sockets, not the sum of the per-socket caps; every call is answered
// once the main loop runs again.
TEST(ShellLoopbackLimits, ShellManySocketsTogetherStayWithinTheTotalBound) {
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.capability = {"main", {}};
  Shell shell(std::move(cfg));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  shell.set_invoke_handler([&](InvokeMessage& m) {
    if (m.command == "hold") released.wait();
    m.responder.resolve(m.command);
    return true;
  });
  LoopbackOptions options;
  options.max_inbound_total_bytes = 4 * 1024 * 1024;
  options.inbound_fair_share_bytes = 256 * 1024;
  LoopbackHost host(shell, options);
  ASSERT_TRUE(host.start());
  std::thread loop([&] { host.run(); });
  std::map<std::string, std::string> headers = {{"Host", host.authority()},
                                                {"Origin", host.origin()}};
  constexpr int kSockets = 20, kEach = 3;
  const std::string blob(1024 * 1024, 'x');
  std::vector<std::unique_ptr<BridgeSocket>> sockets;
  for (int s = 0; s < kSockets; ++s) {
    sockets.push_back(std::make_unique<BridgeSocket>(host.authority(), headers, testing::bridge_path(host.token())));
    ASSERT_TRUE(sockets.back()->ok());
  }
  sockets[0]->send(nlohmann::json{{"kind", "invoke"}, {"id", 0}, {"cmd", "hold"}}.dump());
  std::vector<std::thread> writers;
  for (int s = 0; s < kSockets; ++s)
    writers.emplace_back([&, s] {
      for (int i = 1; i <= kEach; ++i)
        sockets[s]->send(nlohmann::json{{"kind", "invoke"}, {"id", i}, {"cmd", "big"}, {"args", {{"blob", blob}}}}.dump());
    });
  // Let the host take in what it will (20 x 3 MiB sent; unbounded, all of it). The host must pause
  // reading before it holds the 60 MiB, so the wait ends once it has paused and its queue stands
  // still; a queue that stands still only because the writers have not been scheduled yet does not
  // end it (a loaded machine can keep them waiting for a long time).
  std::size_t last = 0;
  for (int still = 0, i = 0; i < 120000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const InboundFigures figures = host.inbound_figures();
    still = figures.queued_bytes == last ? still + 1 : 0;
    last = figures.queued_bytes;
    if (still >= 200 && figures.pauses >= 1) break;
  }
  const InboundFigures held = host.inbound_figures();
  EXPECT_GE(held.pauses, 1u);
  const std::size_t per_socket = options.inbound_fair_share_bytes + 64 * 1024 + 4096;
  EXPECT_LE(held.peak_bytes, options.max_inbound_total_bytes + kSockets * per_socket);
  EXPECT_LT(held.peak_bytes, std::size_t{kSockets} * kEach * blob.size() / 4);

  release.set_value();
  for (auto& w : writers) w.join();
  EXPECT_EQ(nlohmann::json::parse(sockets[0]->receive())["id"], 0);
  for (int s = 0; s < kSockets; ++s)
    for (int i = 1; i <= kEach; ++i) EXPECT_EQ(nlohmann::json::parse(sockets[s]->receive())["id"], i);
  for (int i = 0; i < 10000 && host.inbound_figures().queued_bytes != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(host.inbound_figures().queued_bytes, 0u);
  host.run_on_main([&] { host.quit(0); });
  loop.join();
}

TEST_F(ShellLoopback, ShellSocketsAreCloseOnExec) {
  BridgeSocket ws(host_->authority(), good(), bridge());
  ASSERT_TRUE(ws.ok());
  ASSERT_EQ(call(ws, 1, "echo", 1)["id"], 1);
  // Every socket of the host (the listening one and the accepted one) is marked close-on-exec.
  int host_sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != host_->port()) continue;
    ++host_sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(host_sockets, 2);
}

TEST(ShellResponder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, std::string>> got;
  {
    Responder r("cmd", [&](bool ok, std::string t) { got.emplace_back(ok, t); });
    r.resolve_json("1");
    r.reject("late");
  }
  {
    Responder r("lost", [&](bool ok, std::string t) { got.emplace_back(ok, t); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<bool, std::string>{true, "1"}));
  EXPECT_EQ(got[1], (std::pair<bool, std::string>{false, "command lost ended without an answer"}));
}

struct SomeState {
  int v = 0;
};

TEST(ShellManagedStates, LookupByTypeAndErrors) {
  ManagedStates s;
  auto missing = s.state<SomeState>();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "state() called before manage() for velmora::platform::shell::(anonymous namespace)::SomeState");
  s.manage(std::make_shared<SomeState>(SomeState{7}));
  EXPECT_EQ((*s.state<SomeState>())->v, 7);
  EXPECT_THROW(s.manage(std::make_shared<SomeState>()), std::logic_error);
}

}  // namespace
}  // namespace velmora::platform::shell
