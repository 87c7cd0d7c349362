// Development entry: the local server in the foreground, without a window.
#include <cstdlib>
#include <iostream>
#include <string>

#include "server/local_server.hpp"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 5001;
  bool debug = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      // end must reach the string's end, so text such as 80x is refused, and the number must lie
      // within 0 to 65535.
      if (!end || *end || value < 0 || value > 65535) {
        std::cerr << "vantrel-server: --port needs a number from 0 to 65535\n";
        return 2;
      }
      port = static_cast<int>(value);
    } else if (arg == "--no-debug") {
      debug = false;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: vantrel-server [--host HOST] [--port PORT] [--no-debug]\n";
      return 0;
    } else {
      std::cerr << "vantrel-server: unknown argument '" << arg << "'\n";
      return 2;
    }
  }
  return vantrel::run_app(host, port, debug);
}
