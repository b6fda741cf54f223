#pragma once
#include <chrono>

// Whether a copy of this program already serves the port on this machine: its /health, asked on
// 127.0.0.1, answers "ok" and names the program in its Server header, all within `limit`. Nothing
// listening, another program, or no whole answer in time: false.
bool anotherCopyServes(std::chrono::milliseconds limit);
