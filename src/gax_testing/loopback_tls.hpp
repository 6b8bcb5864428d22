// An HTTPS server on 127.0.0.1 for tests of TLS trust: it makes its own private certificate
// authority and a certificate for 127.0.0.1 signed by it, so only a client that trusts that
// authority completes a handshake. Each request read after a handshake is answered 200 with a
// short text body; a silent server accepts connections and never answers (to drive time-outs).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gax_testing {

class LoopbackTlsServer {
 public:
  enum class Mode { answer, silent };
  static constexpr std::string_view kBody = "hello over tls";

  explicit LoopbackTlsServer(Mode mode = Mode::answer);
  ~LoopbackTlsServer();
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The private authority's certificate (PEM), for a client's trust store.
  const std::string& ca_pem() const { return ca_pem_; }
  // Requests answered so far (each after a completed handshake).
  int answered() const { return answered_.load(); }

  // Stops accepting, closes every connection and joins the threads.
  void stop();

  struct Tls;  // the server's TLS context

 private:
  void accept_loop();
  void serve(int fd);

  Mode mode_;
  std::unique_ptr<Tls> tls_;
  std::string ca_pem_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace gax_testing
