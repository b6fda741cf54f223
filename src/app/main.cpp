#include "app/options.hpp"
#include "app/running_copy.hpp"
#include "app/shutdown.hpp"
#include "common/log.hpp"
#include "http/service.hpp"
#include "snapshot/http_client.hpp"
#include "tray/open_viewer.hpp"
#include "tray/tray.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// How long the program's end may wait for the service's handler under way, then for its children
// to die; with the log's 500 ms the end stays within 2 s.
constexpr auto serviceStopLimit = std::chrono::milliseconds(200);
constexpr auto childrenEndLimit = std::chrono::milliseconds(1000);
// A copy already running answers its health check within milliseconds; something else on the
// port that never answers delays this start by no more than this.
constexpr auto runningCopyProbeLimit = std::chrono::milliseconds(1000);

// Idle connections, streams and camera fetches all take descriptors; the usual soft limit of
// 1024 is far below what the system allows this user.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and only the watcher
  // receives the termination signals.
  blockStopSignals();

  Options options = parseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!options.error.empty()) {
    std::fprintf(stderr, "pellucam: %s\nTry 'pellucam --help' for the options.\n", options.error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return EXIT_SUCCESS;
  }
  if (options.version) {
    std::fputs(versionText().c_str(), stdout);
    return EXIT_SUCCESS;
  }

  // A write to a departed viewer or a dead transcoder must fail with an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  // Started again (the menu entry chosen twice, an autostart beside a manual start), it would show
  // a second icon serving nothing; what the user wants is the running copy's viewer.
  if (anotherCopyServes(runningCopyProbeLimit)) {
    std::string error;
    const bool opened = openViewer(error);
    logLine(opened ? "Pellucam is already running; opened its viewer"
                   : "Pellucam is already running; cannot open its viewer: " + error);
    flushLog(std::chrono::milliseconds(500));
    return opened ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  raiseOpenFileLimit();
  // The shared snapshot client exists before any request can need it.
  httpClient();
  ServiceConfig config;
  config.listenAll = options.listenAll;
  Service service(config);
  service.start();
  watchStopSignals(quitTray);
  runTray();
  // Quit or a termination signal: the service's loop stops, no transcoder may outlive the program,
  // and the camera pollers end.
  const bool ended = service.stop(serviceStopLimit, childrenEndLimit);
  raiseServiceStopping();
  // Lines still queued for standard error go out first, unless nobody reads it.
  flushLog(std::chrono::milliseconds(500));
  // A handler or a poller's fetch that did not end in time still uses the service: leave without
  // destroying it under their feet.
  if (!ended) std::_Exit(EXIT_SUCCESS);
  return EXIT_SUCCESS;
}
