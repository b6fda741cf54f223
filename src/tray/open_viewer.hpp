#pragma once
#include <string>

// Hands the viewer page at localhost (a secure context, where the page decodes the cameras' own
// video) to the desktop's opener, xdg-open, found on PATH and started without a shell, and returns
// at once; the opener is reaped when it ends, whether or not a main loop runs. False, with `error`
// saying why, when it could not be started. Safe from any thread.
bool openViewer(std::string& error);
