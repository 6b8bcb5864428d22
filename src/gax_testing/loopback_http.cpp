#include "gax_testing/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "gax_base/unicode.hpp"
#include "gax_testing/internal/listen.hpp"

namespace gax_testing {
namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads from the connection into `buf` until `pred(buf)` is satisfied or the peer closes.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Reads more bytes; false at end of stream or error.
  bool more() {
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> line() {
    for (;;) {
      const auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string l = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return l;
      }
      if (!more()) return std::nullopt;
    }
  }
  std::optional<std::string> bytes(std::size_t n) {
    while (buf_.size() < n)
      if (!more()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  int fd_;
  std::string buf_;
};

std::optional<HttpRequest> read_request(Reader& in) {
  auto first = in.line();
  if (!first) return std::nullopt;
  while (first->empty()) {  // tolerate stray CRLF between requests
    first = in.line();
    if (!first) return std::nullopt;
  }
  HttpRequest req;
  const auto sp1 = first->find(' ');
  const auto sp2 = first->find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (;;) {
    auto l = in.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    const auto colon = l->find(':');
    if (colon == std::string::npos) continue;
    std::string value = l->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(l->substr(0, colon), value);
  }
  if (auto te = req.header("transfer-encoding"); te && gax_base::ascii_iequals(*te, "chunked")) {
    for (;;) {
      auto size_line = in.line();
      if (!size_line) return std::nullopt;
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        in.line();
        break;
      }
      auto chunk = in.bytes(size);
      if (!chunk) return std::nullopt;
      req.body += *chunk;
      in.line();
    }
  } else if (auto cl = req.header("content-length")) {
    auto body = in.bytes(std::stoul(*cl));
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (gax_base::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

HttpReply HttpReply::redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  const auto listener = internal::listen_on_loopback("loopback server");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  stopped_cv_.notify_all();
  for (auto& t : threads) t.join();
}

void LoopbackHttpServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (stopping_.load()) return;
    if (ready <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  Reader in(fd);
  for (;;) {
    auto req = read_request(in);
    if (!req) break;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*req);
    }
    HttpReply reply = handler_(*req);
    auto hold = [this] {
      std::unique_lock lock(mutex_);
      stopped_cv_.wait(lock, [this] { return stopping_.load(); });
    };
    if (reply.stall_before_headers) {
      hold();
      break;
    }
    if (reply.raw) {
      write_all(fd, *reply.raw);
      if (reply.close) break;
      continue;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    const bool chunked = !reply.chunks.empty();
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!write_all(fd, head)) break;
    if (reply.stall_after_headers) {
      write_all(fd, std::string_view(reply.body).substr(0, reply.body.size() / 2));
      hold();
      break;
    }
    bool ok = true;
    if (chunked) {
      for (const auto& c : reply.chunks) {
        if (c.empty()) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        ok = ok && write_all(fd, size) && write_all(fd, c) && write_all(fd, "\r\n");
      }
      ok = ok && write_all(fd, "0\r\n\r\n");
    } else if (req->method != "HEAD") {
      ok = write_all(fd, reply.body);
    }
    if (!ok || reply.close) break;
  }
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace gax_testing
