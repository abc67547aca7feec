// The ROOT store of Windows, taken over certificate by certificate.
// wincrypt.h comes before OpenSSL's headers, which undefine its clashing
// names (X509_NAME and others).
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "net/tls_roots.hpp"

namespace kv {

int addSystemRoots(X509_STORE* store) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (!system) return 0;
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(system, 0);
  return added > 0 ? 1 : 0;
}

}  // namespace kv
