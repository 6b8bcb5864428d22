// A small HTTP/1.1 server on 127.0.0.1 for tests: each request is answered by a handler
// function on the connection's own thread. Keep-alive, Content-Length and chunked request
// bodies, chunked or raw replies, and replies that stall until the server stops (to drive
// time-outs) are supported. It records every request it read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace gax_testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When non-empty: sent with chunked transfer encoding, one chunk each, flushed one by one
  // (`body` is then ignored).
  std::vector<std::string> chunks;
  // When set: these bytes are written as they are, instead of a formed reply.
  std::optional<std::string> raw;
  // Send nothing and hold the connection until the server stops.
  bool stall_before_headers = false;
  // Send the headers (with the Content-Length of `body`) and part of the body, then hold.
  bool stall_after_headers = false;
  // Close the connection after this reply.
  bool close = false;

  static HttpReply text(int status, std::string body, std::string content_type = "text/plain");
  static HttpReply redirect(int status, std::string location);
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Every request read so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

  // Stops accepting, releases stalled replies, closes every connection and joins the threads.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace gax_testing
