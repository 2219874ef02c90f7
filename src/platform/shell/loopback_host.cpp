#include "platform/shell/loopback_host.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/shell/bridge_script.hpp"

namespace velmora::platform::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kLog = "velmora::platform::shell";

// What a browser shows for a refused page load: nothing about this run (no port, no token).
constexpr std::string_view kRefusedPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>velmora</title></head>\n"
    "<body><p>velmora was started again. Its new address is in the terminal where it runs.</p></body></html>\n";

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One query component as URLSearchParams decodes it: "+" is a space, "%XX" the byte XX, any
// other "%" stays itself.
std::string form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Sockets must not leak into programs started later (a restarted copy of this program would keep
// the old port listening).
void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Waits before accepting again when the process is out of descriptors, instead of spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// Charged for each inbound message besides its text: the main-loop task, the parsed copy's
// overhead and the answer path, so that a flood of tiny messages is bounded too.
constexpr std::size_t kMessageCharge = 512;
// A socket is read in pieces of at most this much, each charged as it comes, so that a socket can
// stop in the middle of a large message.
constexpr std::size_t kReadPiece = 64 * 1024;
// Messages up to this size are looked at on arrival for the shell's arrival commands.
constexpr std::size_t kArrivalPeekBytes = 64 * 1024;

class InboundGate;

// What all page sockets have read and not finished, and the sockets paused now. One mutex guards
// every gate's figures as well, so the total and a socket's share are always seen together.
struct InboundTotals {
  InboundTotals(std::size_t total_cap, std::size_t fair_share) : total_cap(total_cap), fair_share(fair_share) {}
  const std::size_t total_cap;
  const std::size_t fair_share;
  std::mutex mutex;
  std::size_t queued = 0;
  std::size_t finished = 0;  // the part charged to finished messages (released as they are handled)
  std::size_t peak = 0;
  std::size_t pauses = 0;
  std::atomic<std::size_t> on_arrival{0};
  std::set<InboundGate*> paused;
};

// What one page socket has read and not finished. Shared by the socket and the tickets of its
// messages; a ticket may be released on any thread, also after the socket or the host is gone.
class InboundGate {
 public:
  InboundGate(std::size_t cap, std::shared_ptr<InboundTotals> totals) : cap_(cap), totals_(std::move(totals)) {}
  ~InboundGate() { shut(); }

  /// `resume` starts the next read on the socket's own thread; it is called at most once per pause.
  void set_resume(std::function<void()> resume) {
    std::lock_guard lock(totals_->mutex);
    resume_ = std::move(resume);
  }
  /// Charges bytes read.
  void charge(std::size_t bytes) {
    std::lock_guard lock(totals_->mutex);
    queued_ += bytes;
    totals_->queued += bytes;
    totals_->peak = std::max(totals_->peak, totals_->queued);
  }
  /// Called by the socket before its next read: true when it must stop reading until charges are
  /// released (it is then resumed once).
  bool pause_if_needed() {
    std::lock_guard lock(totals_->mutex);
    if (!must_wait()) return false;
    paused_ = true;
    totals_->paused.insert(this);
    ++totals_->pauses;
    return true;
  }
  /// Moves bytes already charged to a finished message (one that now waits for the main loop).
  void finish(std::size_t bytes) {
    std::lock_guard lock(totals_->mutex);
    totals_->finished += bytes;
  }
  /// Releases bytes; `finished` when they were charged to a finished message.
  void release(std::size_t bytes, bool finished) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(totals_->mutex);
      queued_ -= bytes;
      totals_->queued -= bytes;
      if (finished) totals_->finished -= bytes;
      // This socket, and any other that waited for the total, may read again.
      for (auto it = totals_->paused.begin(); it != totals_->paused.end();) {
        InboundGate* g = *it;
        if (g->must_wait()) {
          ++it;
          continue;
        }
        g->paused_ = false;
        if (g->resume_) wake.push_back(g->resume_);
        it = totals_->paused.erase(it);
      }
    }
    for (auto& w : wake) w();
  }
  /// No more resumes: the socket closed or the host is stopping.
  void shut() {
    std::lock_guard lock(totals_->mutex);
    resume_ = nullptr;
    paused_ = false;
    totals_->paused.erase(this);
  }

 private:
  // Caller holds the totals' mutex. Past its own cap a socket waits for its own messages. Past the
  // total, a socket with more than its fair share waits for finished messages to be handled; when
  // nothing finished is waiting, no release would come, so the sockets read on.
  bool must_wait() const {
    if (queued_ > cap_) return true;
    return totals_->queued > totals_->total_cap && queued_ > totals_->fair_share && totals_->finished > 0;
  }

  const std::size_t cap_;
  std::shared_ptr<InboundTotals> totals_;
  std::size_t queued_ = 0;
  bool paused_ = false;
  std::function<void()> resume_;
};

// Holds one message's charge until the message is finished: it travels with the main-loop task
// and with the message's answer path, and the last of them to go releases it.
class InboundTicket {
 public:
  InboundTicket(std::shared_ptr<InboundGate> gate, std::size_t bytes) : gate_(std::move(gate)), bytes_(bytes) {
    gate_->finish(bytes_);
  }
  ~InboundTicket() { gate_->release(bytes_, true); }
  InboundTicket(const InboundTicket&) = delete;
  InboundTicket& operator=(const InboundTicket&) = delete;

 private:
  std::shared_ptr<InboundGate> gate_;
  std::size_t bytes_;
};

}  // namespace

std::vector<std::string> query_values(std::string_view target, std::string_view name) {
  std::vector<std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      if (form_decode(pair.substr(0, eq)) == name)
        out.push_back(eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

RequestVerdict check_request(const RequestFacts& facts, const std::string& authority, const std::string& token) {
  // Only this run's own address counts: "localhost" and 127.0.0.1 name an address that any local
  // user may serve on.
  if (authority.empty() || facts.host != authority) return RequestVerdict::Refuse;
  if (facts.origin && *facts.origin != "http://" + authority) return RequestVerdict::Refuse;
  if (token.empty()) return RequestVerdict::Refuse;
  // Every "token" the query names counts: the page's script keeps the first, and none may be
  // another run's.
  const auto named = query_values(facts.target, "token");
  if (named.empty()) return RequestVerdict::Allow;
  bool all_match = true;
  for (const auto& t : named) all_match = constant_time_equal(t, token) && all_match;
  return all_match ? RequestVerdict::Authorised : RequestVerdict::StaleToken;
}

namespace {
void fill_random(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n <= 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
}
}  // namespace

std::string random_loopback_address() {
  for (;;) {
    std::array<unsigned char, 3> b{};
    fill_random(b.data(), b.size());
    if (b[2] == 0 || b[2] == 255) continue;
    if (b[0] == 0 && b[1] == 0 && b[2] == 1) continue;
    return fmt::format("127.{}.{}.{}", b[0], b[1], b[2]);
  }
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  fill_random(bytes.data(), bytes.size());
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string inject_bridge(std::string html, const std::string& script) {
  std::string tag = "<script>" + script + "</script>";
  std::string lower = core::to_ascii_lower(html);
  auto pos = lower.find("<head>");
  if (pos == std::string::npos) return tag + html;
  html.insert(pos + 6, tag);
  return html;
}

// ---------------------------------------------------------------------------------------------

class WsSession;
class HttpSession;

struct LoopbackHost::Impl {
  LoopbackHost& host;
  net::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  net::steady_timer accept_backoff{io};
  // Connections none of whose requests has passed the checks yet, oldest first (network thread only).
  std::deque<std::weak_ptr<HttpSession>> unauthenticated;
  bool logged_accept_error = false;
  std::thread thread;
  std::mutex sessions_mutex;
  std::set<std::shared_ptr<WsSession>> sessions;
  std::string script = bridge_script(BridgeTransport::WebSocket);
  std::shared_ptr<InboundTotals> inbound = std::make_shared<InboundTotals>(
      std::max(host.options().max_inbound_total_bytes, std::size_t{1}), host.options().inbound_fair_share_bytes);
  // Page connections are numbered from 1 (0 is the window's page).
  std::atomic<std::uint64_t> next_connection{1};

  // Refusals already logged (network thread only). An old tab retries every 2 s; the terminal
  // hears of it once, and again when the refused request differs or after a page got in.
  std::deque<std::size_t> refusals_logged;

  explicit Impl(LoopbackHost& h) : host(h) {}
  void accept();
  void broadcast(std::string message);
  void log_refusal(bool stale_token, const std::string& path, const RequestFacts& facts);
};

void LoopbackHost::Impl::log_refusal(bool stale_token, const std::string& path, const RequestFacts& facts) {
  constexpr std::size_t kRemembered = 64;
  const std::size_t key = std::hash<std::string>{}(
      fmt::format("{}\n{}\n{}\n{}", stale_token, facts.host, facts.origin.value_or(""), facts.target));
  if (std::find(refusals_logged.begin(), refusals_logged.end(), key) != refusals_logged.end()) return;
  refusals_logged.push_back(key);
  if (refusals_logged.size() > kRemembered) refusals_logged.pop_front();
  core::log::warn(kLog, "[webview] refused a request for {} ({})", path,
                  stale_token ? "a token other than this run's" : "Host or Origin check");
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(LoopbackHost::Impl& impl, tcp::socket socket)
      : impl_(impl), ws_(std::move(socket)), connection_(impl.next_connection.fetch_add(1)),
        gate_(std::make_shared<InboundGate>(impl.host.options().max_inbound_queued_bytes, impl.inbound)) {}

  void start(http::request<http::string_body> req) {
    ws_.read_message_max(4 * 1024 * 1024);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->impl_.sessions_mutex);
        self->impl_.sessions.insert(self);
      }
      std::weak_ptr<WsSession> weak = self;
      self->gate_->set_resume([weak, executor = self->ws_.get_executor()] {
        net::post(executor, [weak] {
          if (auto s = weak.lock(); s && !s->closed_) s->read();
        });
      });
      self->read();
    });
  }

  /// Stops the socket's reads from being resumed (the host is going away).
  void shut_gate() { gate_->shut(); }

  void send(std::string message) {
    net::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      if (self->closed_) return;
      if (self->outbox_bytes_ + m.size() > self->impl_.host.options().max_queued_bytes) {
        // The client does not read what it is sent: drop it rather than queue without bound.
        core::log::warn(kLog, "[webview] closed a page socket that stopped reading ({} bytes queued)",
                        self->outbox_bytes_);
        self->outbox_.clear();
        self->outbox_bytes_ = 0;
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        self->close();
        return;
      }
      self->outbox_bytes_ += m.size();
      self->outbox_.push_back(std::move(m));
      if (self->outbox_.size() == 1) self->write();
    });
  }

 private:
  // Reads the next piece of the current message, charging it as it comes. A message is whole when
  // its last piece is in; it then runs on arrival (the shell's arrival commands) or goes to the
  // main loop with its charge.
  void read() {
    ws_.async_read_some(buffer_, kReadPiece, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        self->close();
        return;
      }
      self->message_.append(static_cast<const char*>(self->buffer_.data().data()), self->buffer_.size());
      self->buffer_.consume(self->buffer_.size());
      self->gate_->charge(n);
      self->partial_charge_ += n;
      if (self->ws_.is_message_done()) {
        std::string text = std::exchange(self->message_, {});
        const std::size_t read_charge = std::exchange(self->partial_charge_, 0);
        if (self->ws_.got_text()) self->deliver(std::move(text), read_charge);
        else self->gate_->release(read_charge, false);
      }
      // Past a cap the socket is not read again until finished messages bring it back below;
      // meanwhile the kernel's buffers fill and the page's sends wait.
      if (!self->gate_->pause_if_needed()) self->read();
    });
  }

  // Hands one whole text message on.
  void deliver(std::string text, std::size_t read_charge) {
    std::weak_ptr<WsSession> weak = shared_from_this();
    auto reply = [weak](std::string r) {
      if (auto s = weak.lock()) s->send(std::move(r));
    };
    LoopbackHost* host = &impl_.host;
    if (text.size() <= kArrivalPeekBytes && host->shell().handle_on_arrival("main", text, reply, connection_)) {
      impl_.inbound->on_arrival.fetch_add(1);
      gate_->release(read_charge, false);
      return;
    }
    gate_->charge(kMessageCharge);
    auto ticket = std::make_shared<InboundTicket>(gate_, read_charge + kMessageCharge);
    host->run_on_main([host, reply, ticket, text = std::move(text), connection = connection_] {
      host->shell().handle_page_message(
          "main", text, [reply, ticket](std::string r) { reply(std::move(r)); }, connection);
    });
  }

  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->outbox_bytes_ -= self->outbox_.front().size();
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->write();
    });
  }

  void close() {
    const bool was_open = !closed_;
    closed_ = true;
    gate_->shut();
    // A message cut off in the middle is dropped with its charge.
    message_.clear();
    message_.shrink_to_fit();
    if (const std::size_t partial = std::exchange(partial_charge_, 0); partial > 0) gate_->release(partial, false);
    {
      std::lock_guard lock(impl_.sessions_mutex);
      impl_.sessions.erase(shared_from_this());
    }
    // After the messages this page sent (the main loop runs them in order), whatever it still
    // holds is let go: a reloaded or closed page sends no releases of its own.
    if (was_open) {
      LoopbackHost* host = &impl_.host;
      host->run_on_main([host, connection = connection_] { host->shell().page_connection_closed(connection); });
    }
  }

  LoopbackHost::Impl& impl_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string message_;             // the message being read
  std::size_t partial_charge_ = 0;  // charged for it so far
  std::deque<std::string> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool closed_ = false;
  std::uint64_t connection_;
  std::shared_ptr<InboundGate> gate_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // Counts as unauthenticated from the accept until a request passes the checks.
  HttpSession(LoopbackHost::Impl& impl, tcp::socket socket) : impl_(impl), stream_(std::move(socket)) {}

  bool waiting_for_token() const { return !authenticated_; }
  void drop() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  void read() {
    req_ = {};
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->req_ = self->parser_->release();
      self->handle();
    });
  }

 private:
  void authenticated() { authenticated_ = true; }

  // A browser loading a page (not a script, an image or a socket): it shows the answer.
  bool is_page_load() const {
    if (req_["Sec-Fetch-Dest"] == "document") return true;
    const auto accept = req_[http::field::accept];
    return std::string_view(accept.data(), accept.size()).find("text/html") != std::string_view::npos;
  }

  void handle() {
    // One Host header only: with two, the checks and the browser could read different ones.
    if (req_.count(http::field::host) != 1)
      return reply(http::status::bad_request, "text/plain; charset=utf-8", "bad request", true);
    RequestFacts facts;
    facts.host = std::string(req_[http::field::host]);
    if (req_.count(http::field::origin)) facts.origin = std::string(req_[http::field::origin]);
    facts.target = std::string(req_.target());
    RequestVerdict verdict = check_request(facts, impl_.host.authority(), impl_.host.token());
    std::string path = path_of(facts.target);

    if (verdict == RequestVerdict::Refuse || verdict == RequestVerdict::StaleToken) {
      const bool stale = verdict == RequestVerdict::StaleToken;
      impl_.log_refusal(stale, path, facts);
      // Only a page of an earlier run is told that velmora was started again.
      if (stale && is_page_load())
        return reply(http::status::forbidden, "text/html; charset=utf-8", std::string(kRefusedPage), true);
      return reply(http::status::forbidden, "text/plain; charset=utf-8", "forbidden", true);
    }
    // The connection leaves the unauthenticated limit only with this run's token: any local user
    // can send well-formed requests for the page's files.
    if (verdict == RequestVerdict::Authorised) {
      authenticated();
      impl_.refusals_logged.clear();
    }
    if (websocket::is_upgrade(req_)) {
      if (path != kBridgeSocketPath || !facts.origin || verdict != RequestVerdict::Authorised)
        return reply(http::status::forbidden, "text/plain; charset=utf-8", "forbidden");
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(impl_, stream_.release_socket());
      ws->start(std::move(req_));
      return;
    }
    if (req_.method() != http::verb::get && req_.method() != http::verb::head)
      return reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed");
    auto decoded = percent_decode(path);
    if (!decoded) return reply(http::status::bad_request, "text/plain; charset=utf-8", "bad request");
    std::string file_path = *decoded == "/" ? "/index.html" : *decoded;
    std::optional<ServedFile> file;
    if (impl_.host.shell().config().files) file = impl_.host.shell().config().files(file_path);
    if (!file) return reply(http::status::not_found, "text/plain; charset=utf-8", "not found");
    if (file_path == "/index.html") file->body = inject_bridge(std::move(file->body), impl_.script);
    reply(http::status::ok, file->content_type, std::move(file->body));
  }

  // `close`: the connection ends after this answer (refused requests are not kept alive).
  void reply(http::status status, std::string_view type, std::string body, bool close = false) {
    http::response<http::string_body> res{status, req_.version()};
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    if (status == http::status::forbidden) res.set("Content-Security-Policy", "default-src 'none'");
    res.keep_alive(!close && req_.keep_alive());
    bool head = req_.method() == http::verb::head;
    res.body() = std::move(body);
    res.prepare_payload();
    if (head) res.body().clear();
    send(std::move(res));
  }

  void send(http::response<http::string_body> res) {
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    bool close = sp->need_eof();
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, close](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (close) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  LoopbackHost::Impl& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  bool authenticated_ = false;
};

void LoopbackHost::Impl::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;  // closed
    if (ec) {
      // Out of descriptors or a connection that failed before it was taken: keep serving, after
      // a short pause so that a full descriptor table is not polled in a tight loop.
      if (!logged_accept_error) core::log::warn(kLog, "[webview] accepting a connection failed: {}", ec.message());
      logged_accept_error = true;
      accept_backoff.expires_after(kAcceptBackoff);
      accept_backoff.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    logged_accept_error = false;
    set_close_on_exec(socket.native_handle());
    // At most so many connections may wait without the token: the oldest makes room, so idle
    // connections cannot lock the page out.
    std::erase_if(unauthenticated, [](const std::weak_ptr<HttpSession>& w) {
      auto s = w.lock();
      return !s || !s->waiting_for_token();
    });
    while (!unauthenticated.empty() &&
           static_cast<int>(unauthenticated.size()) >= std::max(1, host.options().max_unauthenticated)) {
      if (auto oldest = unauthenticated.front().lock()) oldest->drop();
      unauthenticated.pop_front();
    }
    auto session = std::make_shared<HttpSession>(*this, std::move(socket));
    unauthenticated.push_back(session);
    session->read();
    accept();
  });
}

void LoopbackHost::Impl::broadcast(std::string message) {
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(sessions_mutex);
    targets.assign(sessions.begin(), sessions.end());
  }
  for (auto& s : targets) s->send(message);
}

// ---------------------------------------------------------------------------------------------

LoopbackHost::LoopbackHost(Shell& shell, LoopbackOptions options)
    : shell_(shell), port_(options.port), token_(options.token.empty() ? random_token() : options.token),
      options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {}

LoopbackHost::~LoopbackHost() {
  shell_.attach_backend(nullptr);
  {
    // Messages still finishing elsewhere must not post reads into the stopped network loop.
    std::lock_guard lock(impl_->sessions_mutex);
    for (const auto& s : impl_->sessions) s->shut_gate();
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

core::Result<void> LoopbackHost::start() {
  // A fresh random address for this run; a few more are tried when the port cannot be had on one
  // (another program holds it on every address). No address reuse: no other socket may share the
  // address and port while this one is bound. With any free port asked for, ports of earlier runs
  // are passed over: each stays bound while the search goes on, so the kernel offers another one
  // next.
  constexpr int kAddressAttempts = 8;
  constexpr int kPortAttempts = 200;
  std::string address;
  beast::error_code ec;
  for (int address_attempt = 0;; ++address_attempt) {
    address = random_loopback_address();
    std::vector<tcp::acceptor> passed_over;
    for (int attempt = 0;; ++attempt) {
      ec = {};
      tcp::endpoint ep(net::ip::make_address_v4(address), options_.port);
      impl_->acceptor.emplace(impl_->io);
      impl_->acceptor->open(ep.protocol(), ec);
      if (!ec) set_close_on_exec(impl_->acceptor->native_handle());
      if (!ec) impl_->acceptor->bind(ep, ec);
      if (ec) break;
      const std::uint16_t got = impl_->acceptor->local_endpoint(ec).port();
      if (ec) break;
      if (options_.port != 0 || !options_.avoid_ports.contains(got)) break;
      if (attempt + 1 >= kPortAttempts)
        return core::err(fmt::format("found no free port that no earlier run served on in {} tries", kPortAttempts));
      passed_over.push_back(std::move(*impl_->acceptor));
    }
    if (!ec) break;
    if (ec != net::error::address_in_use || address_attempt + 1 >= kAddressAttempts)
      return core::err(fmt::format("could not listen on {}:{}: {}", address, options_.port, ec.message()));
  }
  impl_->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return core::err(fmt::format("could not listen on {}:{}: {}", address, options_.port, ec.message()));
  port_ = impl_->acceptor->local_endpoint().port();
  host_address_ = address;
  shell_.attach_backend(this);
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
  return {};
}

InboundFigures LoopbackHost::inbound_figures() const {
  std::lock_guard lock(impl_->inbound->mutex);
  return {impl_->inbound->queued, impl_->inbound->peak, impl_->inbound->pauses, impl_->inbound->on_arrival.load()};
}

std::string LoopbackHost::authority() const { return host_address_.empty() ? std::string() : fmt::format("{}:{}", host_address_, port_); }
std::string LoopbackHost::origin() const { return "http://" + authority(); }
std::string LoopbackHost::address() const { return fmt::format("{}/?token={}", origin(), token_); }

int LoopbackHost::run() {
  for (const auto& w : shell_.config().windows) {
    if (auto r = create_window(w); !r) core::log::warn(kLog, "could not create window {}: {}", w.label, r.error());
  }
  shell_.run_setup_hook();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(tasks_mutex_);
      tasks_cv_.wait(lock, [this] { return quitting_ || !tasks_.empty(); });
      if (quitting_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  shell_.deliver_exit_event();
  return exit_code_;
}

bool LoopbackHost::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.find(label) != windows_.end();
}

core::Result<void> LoopbackHost::create_window(const WindowConfig& config) {
  std::lock_guard lock(windows_mutex_);
  if (windows_.find(config.label) != windows_.end())
    return core::err(fmt::format("a window with the label {} already exists", config.label));
  windows_.emplace(config.label, Win{config, config.visible});
  return {};
}

#define VELMORA_FIND_WINDOW(label)                                                  \
  std::lock_guard lock(windows_mutex_);                                             \
  auto it = windows_.find(label);                                                   \
  if (it == windows_.end()) return core::err(fmt::format("no window {}", label))

core::Result<void> LoopbackHost::show_window(std::string_view label) {
  VELMORA_FIND_WINDOW(label);
  it->second.visible = true;
  return {};
}
core::Result<void> LoopbackHost::focus_window(std::string_view label) {
  VELMORA_FIND_WINDOW(label);
  return {};
}
core::Result<void> LoopbackHost::destroy_window(std::string_view label) {
  VELMORA_FIND_WINDOW(label);
  windows_.erase(it);
  return {};
}
core::Result<bool> LoopbackHost::window_visible(std::string_view label) const {
  VELMORA_FIND_WINDOW(label);
  return it->second.visible;
}
core::Result<void> LoopbackHost::start_dragging(std::string_view label) {
  VELMORA_FIND_WINDOW(label);
  return {};  // a browser tab has no window of ours to move
}
core::Result<std::pair<int, int>> LoopbackHost::inner_size(std::string_view label) const {
  VELMORA_FIND_WINDOW(label);
  return std::pair{it->second.config.width, it->second.config.height};
}
core::Result<void> LoopbackHost::set_size(std::string_view label, int width, int height) {
  VELMORA_FIND_WINDOW(label);
  it->second.config.width = width;
  it->second.config.height = height;
  return {};
}
core::Result<double> LoopbackHost::scale_factor(std::string_view label) const {
  VELMORA_FIND_WINDOW(label);
  return 1.0;
}
#undef VELMORA_FIND_WINDOW

void LoopbackHost::post_to_page(std::string_view, std::string message) { impl_->broadcast(std::move(message)); }
void LoopbackHost::post_to_all_pages(std::string message) { impl_->broadcast(std::move(message)); }

void LoopbackHost::run_on_main(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  tasks_cv_.notify_one();
}

void LoopbackHost::quit(int code) {
  {
    std::lock_guard lock(tasks_mutex_);
    quitting_ = true;
    exit_code_ = code;
  }
  tasks_cv_.notify_one();
}

}  // namespace velmora::platform::shell
