#pragma once

// The program's orderly end: the termination signals, and the process-wide "service stopping"
// signal for the threads that outlive the service's loop (snapshot feeders).

// True once the program has begun to end. Safe from any thread; cheap enough for every tick.
bool serviceStopping();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Call it first in main, before any
// thread starts: every thread inherits the mask, so only the watcher ever receives them.
void blockStopSignals();

// Starts a thread that, on the first of those signals, logs it, raises "service stopping" and
// calls `requestQuit` (which must be safe from any thread). Later signals are ignored.
void watchStopSignals(void (*requestQuit)());

// Raises "service stopping": feeder threads stop at their next tick. Safe from any thread.
void raiseServiceStopping();
