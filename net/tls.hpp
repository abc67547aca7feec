// TLS 1.3 as one more byte stream: a TlsStream wraps another ByteStream (a
// TCP connection or a WebSocket), so the channel above cannot tell it from
// a plain socket. Between peers certificates are not checked; the pairing
// exchange (net/auth) authenticates both ends and binds itself to the
// session through exported keying material (tlsBinding). Also the
// throw-away server certificate of a listening peer (newServerTLS), and the
// verified client for public servers such as a hub (connectVerified, in
// tls_verify.cpp).
//
// Threads: like every ByteStream, one thread may read while another writes;
// close() is safe from any thread and ends a blocked read or write. OpenSSL
// sees ciphertext only through buffers this class fills and drains, so the
// SSL object is touched under a short lock and never while waiting on the
// inner stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/stream.hpp"
#include "net/key.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kv {

// The certificate, key and settings of one listening server; read-only once
// made, shared by all its connections.
class TlsServerConfig {
 public:
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  [[nodiscard]] SSL_CTX* context() const { return ctx_; }

 private:
  friend Result<std::shared_ptr<const TlsServerConfig>> newServerTLS();
  explicit TlsServerConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// A fresh ECDSA P-256 key and self-signed certificate (common name
// "Kovanta", ten years valid), TLS 1.3 only, no client certificates.
[[nodiscard]] Result<std::shared_ptr<const TlsServerConfig>> newServerTLS();

// Sets OpenSSL up for this process without reading any configuration file:
// the program runs on servers it does not own, and their openssl.cnf could
// load modules into it or take away what the pairing needs. Called first in
// main(); the TLS contexts call it too, for programs that start elsewhere.
void initOpenSsl();

class TlsStream final : public ByteStream {
 public:
  // Runs the client handshake over inner: TLS 1.3 only, the server's
  // certificate not verified. Failures close nothing; the caller owns inner.
  [[nodiscard]] static Result<std::shared_ptr<TlsStream>> connect(std::shared_ptr<ByteStream> inner);
  // Runs the client handshake with a public server: TLS 1.2 or later, host
  // sent as the server name (unless it is an address), the certificate
  // verified against the trusted roots (net/tls_roots.hpp) and for host,
  // the application protocol http/1.1 offered. A certificate that is not
  // trusted or not for host fails with a text that says which.
  [[nodiscard]] static Result<std::shared_ptr<TlsStream>> connectVerified(std::shared_ptr<ByteStream> inner,
                                                                          const std::string& host);
  // Runs the server handshake over inner with the server's configuration.
  [[nodiscard]] static Result<std::shared_ptr<TlsStream>> accept(const TlsServerConfig& config,
                                                                 std::shared_ptr<ByteStream> inner);
  ~TlsStream() override;

  Result<std::size_t> readSome(std::span<char> buf) override;
  Status writeAll(std::string_view data) override;
  Status writeAll2(std::string_view first, std::string_view second) override;
  // Closes the inner stream; no closing alert is sent, since another thread
  // may be writing. The conversation above ends with its own goodbye.
  void close() override;

  // 32 bytes of TLS 1.3 exported keying material under the program's own
  // label: equal on both ends of one session, different on every other.
  [[nodiscard]] Result<Binding> binding();
  // The negotiated cipher suite ("TLS_AES_128_GCM_SHA256").
  [[nodiscard]] std::string cipher();
  // The application protocol the server chose ("http/1.1"); empty if none.
  [[nodiscard]] std::string alpn();

 private:
  TlsStream(SSL* ssl, std::shared_ptr<ByteStream> inner);
  [[nodiscard]] Status handshake();
  // REQUIRES: lock holds mu_. Writes what SSL produced to the inner stream,
  // in the order produced; holds writeMu_ but not mu_ while writing.
  [[nodiscard]] Status flushOut(std::unique_lock<std::mutex>& lock, std::string& scratch);
  // REQUIRES: lock holds mu_ and SSL consumed all input. Reads more
  // ciphertext from the inner stream without holding mu_; false at its end.
  [[nodiscard]] Result<bool> refill(std::unique_lock<std::mutex>& lock);
  [[nodiscard]] Status encrypt(std::unique_lock<std::mutex>& lock, std::string_view data);
  // REQUIRES: mu_ held. The error of a failed SSL call, remembered.
  Error failed(int sslError);

  friend struct TlsBio;

  const std::shared_ptr<ByteStream> inner_;
  std::mutex mu_;       // guards ssl_, the input buffer, pendingOut_ and failure_
  std::mutex writeMu_;  // held while writing to inner_, taken with mu_ held
  SSL* ssl_;

  // Ciphertext read from the inner stream for SSL to consume.
  std::unique_ptr<char[]> in_;  // GUARDED_BY(mu_)
  std::size_t inPos_ = 0, inEnd_ = 0;  // GUARDED_BY(mu_)
  std::unique_ptr<char[]> spare_;  // the reading thread's, swapped with in_
  // Ciphertext SSL produced that is not yet written.
  std::string pendingOut_;  // GUARDED_BY(mu_)
  std::string writerOut_;   // the writing thread's
  std::string readerOut_;   // the reading thread's (handshake, key updates)
  std::optional<Error> failure_;  // GUARDED_BY(mu_)
  std::atomic<bool> closed_{false};
};

[[nodiscard]] inline Result<Binding> tlsBinding(TlsStream& tls) { return tls.binding(); }

}  // namespace kv
