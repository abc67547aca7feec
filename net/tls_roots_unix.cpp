#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include "net/tls_roots.hpp"

namespace kv {
namespace {

// Where the distributions keep their bundle of trusted roots, in the order
// asked; the first that exists is taken. The static program's built-in
// OpenSSL folder is Debian's, so it cannot be relied on elsewhere.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/var/lib/ca-certificates/ca-bundle.pem",             // older SUSE
    "/etc/ssl/cert.pem",                                  // Alpine, Arch
};
// Folders of single certificates under hashed names, for a system without a bundle.
constexpr const char* kHashedFolders[] = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/var/lib/ca-certificates/openssl"};

}  // namespace

int addSystemRoots(X509_STORE* store) {
  for (const char* file : kBundleFiles) {
    if (::access(file, R_OK) == 0 && X509_STORE_load_file(store, file) == 1) return 1;
  }
  int loaded = 0;
  for (const char* folder : kHashedFolders) {
    if (::access(folder, R_OK | X_OK) == 0 && X509_STORE_load_path(store, folder) == 1) ++loaded;
  }
  return loaded;
}

}  // namespace kv
