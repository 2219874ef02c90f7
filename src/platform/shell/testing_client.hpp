#pragma once
// A small blocking HTTP and WebSocket client for the page-host tests.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora::platform::shell::testing {

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string set_cookie;
  std::string location;
  std::string body;
};

/// The endpoint of an authority "127.a.b.c:PORT" (a host's `authority()`).
inline boost::asio::ip::tcp::endpoint endpoint_of(const std::string& authority) {
  const auto colon = authority.rfind(':');
  return {boost::asio::ip::make_address_v4(authority.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)))};
}

/// A GET to the host at `authority` ("127.a.b.c:PORT"); the headers are sent as given.
inline HttpReply http_get(const std::string& authority, const std::string& target,
                          const std::map<std::string, std::string>& headers) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  net::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(endpoint_of(authority));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buf, parser);
  auto res = parser.release();
  HttpReply r;
  r.status = static_cast<int>(res.result_int());
  r.content_type = std::string(res[http::field::content_type]);
  r.set_cookie = std::string(res[http::field::set_cookie]);
  r.location = std::string(res[http::field::location]);
  r.body = std::move(res.body());
  boost::beast::error_code ec;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  return r;
}

/// The bridge socket's path with the run's token, as the page opens it.
inline std::string bridge_path(const std::string& token) { return "/__velmora/ws?token=" + token; }

/// A WebSocket to the bridge of the host at `authority` ("127.a.b.c:PORT"); `ok` is false when
/// the handshake was refused. The Host header is the authority unless `headers` name another.
class BridgeSocket {
 public:
  BridgeSocket(const std::string& authority, const std::map<std::string, std::string>& headers,
               const std::string& path = "/__velmora/ws")
      : ws_(io_) {
    namespace websocket = boost::beast::websocket;
    boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    boost::beast::get_lowest_layer(ws_).connect(endpoint_of(authority));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    std::string host = authority;
    if (auto it = headers.find("Host"); it != headers.end()) host = it->second;
    boost::beast::error_code ec;
    ws_.handshake(host, path, ec);
    ok_ = !ec;
    boost::beast::get_lowest_layer(ws_).expires_never();
  }
  bool ok() const { return ok_; }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  std::string receive() {
    boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    boost::beast::flat_buffer buf;
    ws_.read(buf);
    boost::beast::get_lowest_layer(ws_).expires_never();
    return boost::beast::buffers_to_string(buf.data());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  bool ok_ = false;
};

}  // namespace velmora::platform::shell::testing
