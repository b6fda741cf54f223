#include "shutdown.hpp"

#include "child_process.hpp"
#include "log.hpp"
#include "one_shot_event.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace asio = boost::asio;

namespace {

std::atomic<bool> stopping{false};

// Events of the coroutines waiting for the end; each lives on its coroutine's executor.
std::mutex waitersMutex;
std::list<OneShotEvent> waiters;

void raiseServiceStopping() {
  if (stopping.exchange(true)) return;
  std::lock_guard lock(waitersMutex);
  for (OneShotEvent& waiter : waiters) waiter.raise();
}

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

asio::awaitable<void> waitForServiceStop() {
  auto executor = co_await asio::this_coro::executor;
  std::list<OneShotEvent>::iterator entry;
  {
    std::lock_guard lock(waitersMutex);
    entry = waiters.emplace(waiters.end(), executor);
    if (stopping) entry->raise();
  }
  // Leaves the list however the wait ends, a cancelled race included.
  struct Leave {
    std::list<OneShotEvent>::iterator entry;
    ~Leave() {
      std::lock_guard lock(waitersMutex);
      waiters.erase(entry);
    }
  } leave{entry};
  OneShotEvent event = *entry;
  co_await event.wait();
}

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

void stopService(std::chrono::milliseconds limit) {
  raiseServiceStopping();
  endAllChildren(limit);
}
