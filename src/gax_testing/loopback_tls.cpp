#include "gax_testing/loopback_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "gax_testing/internal/listen.hpp"

namespace gax_testing {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("LoopbackTlsServer: ") + what); }

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) fail("key generation failed");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject`'s key, valid from an hour ago for a day, signed by the issuer's key
// (itself when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : c.get();
  if (ca) {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (X509_sign(c.get(), issuer_key, EVP_sha256()) == 0) fail("signing failed");
  return c;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct LoopbackTlsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

LoopbackTlsServer::LoopbackTlsServer(Mode mode) : mode_(mode), tls_(std::make_unique<Tls>()) {
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "gax test authority", nullptr, ca_key.get(), 1, true);
  Key server_key = new_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  ca_pem_ = pem_of(ca.get());
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, server_key.get()) != 1)
    fail("TLS context setup failed");

  const auto listener = internal::listen_on_loopback("LoopbackTlsServer");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackTlsServer::~LoopbackTlsServer() { stop(); }

std::string LoopbackTlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackTlsServer::stop() {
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
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  for (int fd : open_fds_) ::close(fd);
  open_fds_.clear();
}

void LoopbackTlsServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (stopping_.load()) return;
    if (ready <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    // A silent server holds the connection open and reads nothing.
    if (mode_ == Mode::answer) threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackTlsServer::serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    for (;;) {
      // The head, then as many body bytes as its Content-Length says.
      std::string in;
      std::size_t head_end = std::string::npos;
      char buf[8192];
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (head_end == std::string::npos) break;
      std::size_t body = 0;
      for (std::size_t at = 0; at < head_end;) {
        const auto eol = in.find("\r\n", at);
        std::string line = in.substr(at, eol - at);
        for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.starts_with("content-length:")) body = std::strtoul(line.c_str() + 15, nullptr, 10);
        at = eol + 2;
      }
      bool ok = true;
      while (ok && in.size() < head_end + 4 + body) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        ok = n > 0;
        if (ok) in.append(buf, static_cast<std::size_t>(n));
      }
      if (!ok) break;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kBody.size()) +
          "\r\nConnection: close\r\n\r\n" + std::string(kBody);
      answered_.fetch_add(1);
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace gax_testing
