// The verified TLS client for public servers (wss:// and https:// hub
// addresses), beside the pairing TLS of tls.cpp whose certificates are
// throw-away ones.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "core/lang.hpp"
#include "net/tls.hpp"
#include "net/tls_roots.hpp"

namespace kv {
namespace {

constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

Error verifyError(std::string_view what) { return Error::plain(fmt::format("TLS: {}", what)); }

std::string lastReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A context per connection: the roots are read afresh, so a changed
// SSL_CERT_FILE or an updated bundle counts from the next connection on.
// Connections to a hub are few.
Result<std::unique_ptr<SSL_CTX, CtxFree>> verifiedContext() {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(verifyError(lastReason()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  KV_TRY(addTrustedRoots(SSL_CTX_get_cert_store(ctx.get())));
  return ctx;
}

}  // namespace

Status addTrustedRoots(X509_STORE* store) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* folders = std::getenv("SSL_CERT_DIR");
  bool fromEnvironment = (file && *file) || (folders && *folders);
  if (file && *file && X509_STORE_load_file(store, file) != 1)
    return fail(verifyError(trf("Stammzertifikate aus SSL_CERT_FILE „{}“ nicht lesbar: {}",
                                "cannot read the root certificates of SSL_CERT_FILE \"{}\": {}", file, lastReason())));
  // A list of folders, as OpenSSL reads it (":" apart, ";" on Windows).
  if (folders && *folders && X509_STORE_load_path(store, folders) != 1)
    return fail(verifyError(trf("Stammzertifikate aus SSL_CERT_DIR „{}“ nicht lesbar: {}",
                                "cannot read the root certificates of SSL_CERT_DIR \"{}\": {}", folders, lastReason())));
  ERR_clear_error();
  if (fromEnvironment) return {};
  if (addSystemRoots(store) > 0) return {};
  return fail(verifyError(trf("keine Stammzertifikate gefunden (SSL_CERT_FILE kann eine Datei nennen)",
                              "no root certificates found (SSL_CERT_FILE can name a file)")));
}

Result<std::shared_ptr<TlsStream>> TlsStream::connectVerified(std::shared_ptr<ByteStream> inner,
                                                              const std::string& host) {
  auto ctx = KV_TRY(verifiedContext());
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return fail(verifyError(lastReason()));
  std::shared_ptr<TlsStream> tls(new TlsStream(ssl, std::move(inner)));
  // An address is checked against the certificate's IP entries and sent
  // without a server name, which may only be a DNS name.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
      return fail(verifyError(trf("ungültiger Servername „{}“", "invalid server name \"{}\"", host)));
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  if (SSL_set_alpn_protos(ssl, kAlpnHttp11, sizeof kAlpnHttp11) != 0) return fail(verifyError(lastReason()));
  SSL_set_connect_state(ssl);
  auto done = tls->handshake();
  if (done) return tls;
  long verdict;
  {
    std::lock_guard lock(tls->mu_);
    verdict = SSL_get_verify_result(ssl);
  }
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return fail(verifyError(trf("Das Zertifikat des Servers gilt nicht für „{}“",
                                "the server's certificate is not valid for \"{}\"", host)));
  if (verdict != X509_V_OK)
    return fail(verifyError(trf("Das Zertifikat von „{}“ ist nicht vertrauenswürdig ({})",
                                "the certificate of \"{}\" is not trusted ({})", host,
                                X509_verify_cert_error_string(verdict))));
  return fail(std::move(done).error());
}

std::string TlsStream::alpn() {
  std::lock_guard lock(mu_);
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace kv
