// An HTTPS server on 127.0.0.1 with the transport tests' routes, for tests that cannot hold the
// server themselves (the Windows build run under Wine). Prints
//   port <n>
//   ca <PEM file of its CA>
//   other-ca <PEM file of another server's CA>
// and serves until its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "RVTestHttpRoutes.h"
#include "RVTestHttpsServer.h"

int main() {
  RVTest::HttpsServer server;
  RVTest::HttpsServer other;
  RVTest::ServeHttpTestRoutes(server);
  std::printf("port %d\nca %s\nother-ca %s\n", server.Port(), server.CaBundle().c_str(), other.CaBundle().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
