// The desktop client: the local server on a background thread, shown in a desktop window.
#include "server/local_server.hpp"

int main() { return vantrel::run_app("127.0.0.1", 5001, false); }
