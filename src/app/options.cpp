/*
 * Turns the command line into an Options value and supplies the texts for --help and --version.
 * Parsing only records what was asked; printing and exiting are left to the caller, which has to
 * look at error before the flags, because flags read ahead of a bad argument stay set.
 */
#include "app/options.hpp"

#ifndef PELLUCAM_VERSION
#error "the build gives the project's version as PELLUCAM_VERSION"
#endif

// The arguments come without the program's name, which would otherwise be reported as unexpected.
Options parseOptions(const std::vector<std::string_view>& args) {
  Options options;
  for (std::string_view arg : args) {
    if (arg == "--listen-all") {
      options.listenAll = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else {
      // A mistyped option must not quietly start a service other than the one asked for.
      options.error = arg.starts_with('-') ? "unknown option '" + std::string(arg) + "'"
                                           : "unexpected argument '" + std::string(arg) + "'";
      // The first bad argument ends the parse, so error names that one: "--help --foo --bar"
      // leaves help set and error about '--foo'.
      break;
    }
  }
  return options;
}

std::string usageText() {
  return "Usage: pellucam [--listen-all]\n"
         "       pellucam --help | --version\n"
         "Shows network cameras in a web browser: it serves the viewer page at\n"
         "http://localhost:7788/ and shows an item in the desktop's tray whose menu opens the\n"
         "viewer (뷰어 열기) and quits. Started again while it runs, it opens the running\n"
         "copy's viewer and ends.\n"
         "\n"
         "Options:\n"
         "  --listen-all  serve port 7788 on every local address (IPv4 and IPv6), not only on\n"
         "                loopback (127.0.0.1 and ::1), so that other machines can reach the\n"
         "                service once paired on the viewer page's settings; use it on networks\n"
         "                you trust, with the port closed to the rest at the firewall\n"
         "  -h, --help    show this text and end\n"
         "      --version show the version and end\n";
}

// The pieces are joined by the compiler as adjacent literals, so PELLUCAM_VERSION must be defined
// as a quoted string.
std::string versionText() { return "pellucam " PELLUCAM_VERSION "\n"; }
