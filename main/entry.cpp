/*
 * Sets up OpenSSL and the argument memory before realMain runs, whose result is the exit code.
 */
#include <string>
#include <vector>

#include "main/main.hpp"
#include "net/tls.hpp"
#include "sys/cmdline.hpp"
#include "sys/sys.hpp"

int main(int argc, char** argv) {
  kv::initOpenSsl();
  kv::rememberArgumentMemory(argc, argv);
  // With argc 0, argv[0] is a null pointer, from which no std::string may be built.
  return kv::realMain(argc > 0 ? argv[0] : "", kv::programArguments(argc, argv));
}
