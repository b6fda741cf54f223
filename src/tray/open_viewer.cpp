#include "tray/open_viewer.hpp"

#include "common/log.hpp"
#include "http/service_port.hpp"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>

namespace {

// A double click on an XEmbed item is two presses, and some hosts report one click twice: either
// opens one browser tab, not two.
constexpr auto kRepeatGap = std::chrono::milliseconds(800);

// Reported where a main loop runs (the tray's); elsewhere the opener is still reaped, by GLib's
// own worker.
void onOpenerEnded(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error)) {
    logLine(std::string("cannot open the viewer: xdg-open: ") + error->message);
    g_clear_error(&error);
  }
}

}  // namespace

bool openViewer(std::string& error) {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point lastStart;
  static bool started = false;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (started && now - lastStart < kRepeatGap) return true;

  const std::string url = "http://localhost:" + std::to_string(servicePort) + "/";
  const char* const command[] = {"xdg-open", url.c_str(), nullptr};
  // Standard input is the null device; the opener's and the browser's chatter stays out of our log.
  const auto flags =
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  GError* spawnError = nullptr;
  GSubprocess* opener = g_subprocess_newv(command, flags, &spawnError);
  if (opener == nullptr) {
    error = spawnError->message;
    g_clear_error(&spawnError);
    return false;
  }
  started = true;
  lastStart = now;
  g_subprocess_wait_check_async(opener, nullptr, &onOpenerEnded, nullptr);
  g_object_unref(opener);
  return true;
}
