#include "log.hpp"
#include "server.hpp"
#include "snapshot.hpp"
#include "tray/tray.hpp"

#include <csignal>
#include <cstdlib>

int main() {
  // A write to a departed viewer or a dead transcoder must fail with an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // The shared snapshot client exists before any request can need it.
  httpClient();
  startHTTPServer();
  runTray();
  // Lines still queued for standard error go out first, unless nobody reads it.
  flushLog(std::chrono::milliseconds(500));
  // The service thread is never wound down; leave without running destructors under its feet.
  std::_Exit(EXIT_SUCCESS);
}
