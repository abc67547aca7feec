// The root certificates a verified TLS client trusts: those that
// SSL_CERT_FILE and SSL_CERT_DIR name, else the system's own (the bundle of
// the Linux distribution, the ROOT store on Windows). Internal to net/.
#pragma once

#include "core/error.hpp"

typedef struct x509_store_st X509_STORE;

namespace kv {

// Adds the trusted roots to store. Fails when none can be found.
[[nodiscard]] Status addTrustedRoots(X509_STORE* store);

// The system's own roots, without the environment's say (one per system).
// Returns how many sources were loaded.
[[nodiscard]] int addSystemRoots(X509_STORE* store);

}  // namespace kv
