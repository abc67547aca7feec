/*
 * Runs TLS 1.3 over a ByteStream by giving OpenSSL memory buffers instead of a socket. SSL calls
 * made under mu_ take ciphertext from in_ and leave it in pendingOut_ through TlsBio; refill and
 * flushOut then move the bytes from and to the inner stream with mu_ released. connect and accept
 * return a stream only once its handshake is done, so reads, writes and the channel binding start
 * from an established session. A server first makes its certificate and context with newServerTLS
 * and passes them to accept.
 */
#include "net/tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <fmt/format.h>

#include <cstring>

namespace kv {

void initOpenSsl() {
  static const bool done = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return true;
  }();
  (void)done;
}

namespace {

// The exporter label of the channel binding; the same on every instance.
constexpr std::string_view kExporterLabel = "EXPORTER-kovanta-pairing";

// Size of in_ and of spare_, and so the most one inner read can bring. A full TLS record takes 16
// KiB and 22 bytes here, so seven whole ones fit and part of an eighth.
constexpr std::size_t kInputBuffer = 128 * 1024;
// Plaintext encrypted per step of a large write, so a 16 MiB frame needs no
// 16 MiB of ciphertext in memory.
constexpr std::size_t kWriteChunk = 256 * 1024;

// AES-GCM is fastest where the processor has AES instructions; elsewhere
// ChaCha20-Poly1305 is. Both ends order the suites the same way.
bool hasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  return (::getauxval(AT_HWCAP) & HWCAP_AES) && (::getauxval(AT_HWCAP) & HWCAP_PMULL);
#else
  return false;
#endif
}

const char* cipherSuites() {
  return hasAesInstructions() ? "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"
                              : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
}

// Takes the newest entry of this thread's error queue and empties the queue, so it gives the
// reason once: a second call for the same failure finds code 0 and answers "handshake failure".
std::string sslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "handshake failure";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:#x}", code);
}

Error tlsError(std::string_view what) { return Error::plain(fmt::format("TLS: {}", what)); }

void commonSettings(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, cipherSuites());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

// The client side needs no per-connection settings: made once.
SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    initOpenSsl();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return c;
    commonSettings(c);
    // No certificate check: the pairing proofs take its place.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// The BIO through which SSL reads from in_ and writes to pendingOut_; its
// callbacks run inside SSL calls, that is with mu_ held.
struct TlsBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kovanta stream");
      BIO_meth_set_write_ex(bm, write);
      BIO_meth_set_read_ex(bm, read);
      BIO_meth_set_ctrl(bm, ctrl);
      BIO_meth_set_create(bm, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }

  static int write(BIO* b, const char* data, std::size_t length, std::size_t* written) {
    auto* t = static_cast<TlsStream*>(BIO_get_data(b));
    // Takes everything and never blocks, so SSL never has to ask for a write to be retried; the
    // bytes wait for flushOut.
    t->pendingOut_.append(data, length);
    *written = length;
    return 1;
  }

  static int read(BIO* b, char* data, std::size_t length, std::size_t* got) {
    auto* t = static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    std::size_t available = t->inEnd_ - t->inPos_;
    if (available == 0) {
      // The retry flag makes SSL_get_error answer SSL_ERROR_WANT_READ, the callers' cue to call
      // refill. Without it an empty buffer would pass for the end of the connection.
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    std::size_t n = std::min(length, available);
    std::memcpy(data, t->in_.get() + t->inPos_, n);
    t->inPos_ += n;
    *got = n;
    return 1;
  }

  static long ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsServerConfig>> newServerTLS() {
  initOpenSsl();
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return fail(tlsError("Schlüssel: " + sslReason()));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), 2);

  unsigned char serialBytes[8];
  randomBytes(serialBytes);
  serialBytes[0] &= 0x3f;  // below 2^62
  BIGNUM* serial = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kovanta"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers the fields and extensions set so far, so it comes last; a later change to
  // the certificate would break it.
  if (!addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return fail(tlsError("Zertifikat: " + sslReason()));

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return fail(tlsError(sslReason()));
  std::shared_ptr<const TlsServerConfig> config(new TlsServerConfig(ctx));
  commonSettings(ctx);
  // Sessions are never resumed: no tickets to write after the handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    return fail(tlsError("Zertifikat: " + sslReason()));
  return config;
}

TlsStream::TlsStream(SSL* ssl, std::shared_ptr<ByteStream> inner)
    : inner_(std::move(inner)),
      ssl_(ssl),
      in_(std::make_unique_for_overwrite<char[]>(kInputBuffer)),
      spare_(std::make_unique_for_overwrite<char[]>(kInputBuffer)) {
  // One BIO serves both directions and SSL takes over its single reference, so SSL_free in the
  // destructor frees it too. The BIO keeps a bare pointer to this stream, which therefore must
  // stay at one address.
  BIO* bio = BIO_new(TlsBio::method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

Result<std::shared_ptr<TlsStream>> TlsStream::connect(std::shared_ptr<ByteStream> inner) {
  SSL_CTX* ctx = clientContext();
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) return fail(tlsError(sslReason()));
  std::shared_ptr<TlsStream> tls(new TlsStream(ssl, std::move(inner)));
  SSL_set_connect_state(ssl);
  KV_TRY(tls->handshake());
  return tls;
}

Result<std::shared_ptr<TlsStream>> TlsStream::accept(const TlsServerConfig& config, std::shared_ptr<ByteStream> inner) {
  SSL* ssl = SSL_new(config.context());
  if (!ssl) return fail(tlsError(sslReason()));
  std::shared_ptr<TlsStream> tls(new TlsStream(ssl, std::move(inner)));
  SSL_set_accept_state(ssl);
  KV_TRY(tls->handshake());
  return tls;
}

// Keeps the first failure and returns it from then on, since an SSL object is unusable after a
// fatal error. The TLS text becomes the cause of a ConnLost error.
Error TlsStream::failed(int sslError) {
  if (!failure_) {
    std::string why = sslError == SSL_ERROR_SSL ? sslReason() : "unexpected end of stream";
    ERR_clear_error();
    failure_ = Error::connLost(tlsError(why));
  }
  return *failure_;
}

// Swaps the pending bytes into scratch, so SSL can go on appending while the inner write blocks.
// Reader and writer each pass their own scratch, as it is used without mu_.
Status TlsStream::flushOut(std::unique_lock<std::mutex>& lock, std::string& scratch) {
  if (pendingOut_.empty()) return {};
  scratch.clear();
  std::swap(scratch, pendingOut_);
  // Taken before mu_ is let go, so batches leave in the order they were swapped out; records that
  // overtook each other would not decrypt at the peer.
  std::unique_lock writing(writeMu_);
  lock.unlock();
  auto st = inner_->writeAll(scratch);
  // Released before mu_ is taken again: another thread may hold mu_ while it waits for writeMu_,
  // and the two would block each other forever.
  writing.unlock();
  lock.lock();
  if (!st) return fail(Error::connLost(std::move(st).error()));
  return {};
}

Result<bool> TlsStream::refill(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  auto got = inner_->readSome(std::span<char>(spare_.get(), kInputBuffer));
  lock.lock();
  if (!got) return fail(Error::connLost(std::move(got).error()));
  if (*got == 0) return false;
  // SSL has used up in_, so the swap discards nothing; the old buffer becomes the target of the
  // next read.
  std::swap(in_, spare_);
  inPos_ = 0;
  inEnd_ = *got;
  return true;
}

Status TlsStream::handshake() {
  std::unique_lock lock(mu_);
  while (true) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    // Comes before r is judged: the client's last message is produced by the very call that
    // returns 1, and the server waits for it.
    KV_TRY(flushOut(lock, readerOut_));
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ) {
      // An alert SSL produced on the way out has been sent above.
      return fail(tlsError(e == SSL_ERROR_SSL ? sslReason() : "handshake failure"));
    }
    bool more = KV_TRY(refill(lock));
    if (!more) return fail(Error::connLost());
  }
}

// Collects records until buf is full or SSL needs more input, and reads the inner stream only
// while it has nothing to return. With 40 KiB of room and three full records waiting, total goes
// 16, 32, 40 KiB; the last 8 KiB stay in SSL for the next call.
Result<std::size_t> TlsStream::readSome(std::span<char> buf) {
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  // SSL hands out one record (at most 16 KiB) per call: a large buffer takes
  // every record already received before the inner stream is read again.
  std::size_t total = 0;
  while (true) {
    if (failure_) return total > 0 ? Result<std::size_t>(total) : fail(*failure_);
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
    // Asked before flushOut, which lets go of mu_: a writer could then change the state of ssl_
    // that SSL_get_error looks at.
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Reading may make SSL answer (a key update); that goes out first.
    KV_TRY(flushOut(lock, readerOut_));
    if (r == 1) {
      total += n;
      if (total == buf.size()) return total;
      continue;
    }
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN) (void)failed(e);
    // What arrived before the end or a fault is delivered first; the next
    // call reports the rest.
    if (total > 0) return total;
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e != SSL_ERROR_WANT_READ) return fail(*failure_);
    bool more = KV_TRY(refill(lock));
    if (!more) return 0;
  }
}

// A flush releases mu_ between chunks, so failure_ is looked at again before each one. 600 KiB go
// as 256, 256 and 88: the first two exceed kWriteChunk as ciphertext and are flushed here, the
// last is left for the caller's flushOut.
Status TlsStream::encrypt(std::unique_lock<std::mutex>& lock, std::string_view data) {
  while (!data.empty()) {
    if (failure_) return fail(*failure_);
    std::string_view chunk = data.substr(0, kWriteChunk);
    ERR_clear_error();
    std::size_t written = 0;
    int r = SSL_write_ex(ssl_, chunk.data(), chunk.size(), &written);
    if (r != 1) return fail(failed(SSL_get_error(ssl_, r)));
    data.remove_prefix(written);
    if (pendingOut_.size() >= kWriteChunk) KV_TRY(flushOut(lock, writerOut_));
  }
  return {};
}

Status TlsStream::writeAll(std::string_view data) {
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  std::unique_lock lock(mu_);
  KV_TRY(encrypt(lock, data));
  return flushOut(lock, writerOut_);
}

Status TlsStream::writeAll2(std::string_view first, std::string_view second) {
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  std::unique_lock lock(mu_);
  KV_TRY(encrypt(lock, first));
  KV_TRY(encrypt(lock, second));
  return flushOut(lock, writerOut_);
}

// Takes neither mutex: their holder may be stuck in the inner write that this call is to end. The
// flag goes first, so new reads and writes are refused.
void TlsStream::close() {
  closed_.store(true, std::memory_order_release);
  inner_->close();
}

// Both ends must use the same label, length and context (none here) to get equal bytes.
Result<Binding> TlsStream::binding() {
  std::lock_guard lock(mu_);
  Binding out{};
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), kExporterLabel.data(), kExporterLabel.size(), nullptr,
                                 0, 0) != 1)
    return fail(tlsError(sslReason()));
  return out;
}

std::string TlsStream::cipher() {
  std::lock_guard lock(mu_);
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? name : "";
}

}  // namespace kv
