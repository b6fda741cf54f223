#include "app/shutdown.hpp"

#include "common/log.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace {

std::atomic<bool> stopping{false};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool serviceStopping() { return stopping.load(std::memory_order_relaxed); }

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(void (*requestQuit)()) {
  auto watch = [requestQuit] {
    sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    const char* name = sigabbrev_np(signal);
    logLine("Stopping on SIG" + std::string(name ? name : "?"));
    raiseServiceStopping();
    requestQuit();
    // Further signals stay blocked and pending: the first one already decided the end.
  };
  try {
    std::thread(watch).detach();
  } catch (const std::system_error& error) {
    // Without the watcher the signals' default action still ends the program, only less tidily.
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    logLine(std::string("No thread to watch for termination signals: ") + error.what());
  }
}

void raiseServiceStopping() { stopping = true; }
