/*
 * Turns command-line arguments into an Options value, reporting a bad one through its error field,
 * and supplies the help text.
 */
#include "options.hpp"

// The program name must be left out of `args`, or it would be rejected as unexpected.
Options parseOptions(const std::vector<std::string_view>& args) {
  Options options;
  for (std::string_view arg : args) {
    if (arg == "--listen-all") {
      options.listenAll = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else {
      // A mistyped option must not quietly start a service other than the one asked for.
      options.error = arg.starts_with('-') ? "unknown option '" + std::string(arg) + "'"
                                           : "unexpected argument '" + std::string(arg) + "'";
      // Flags read earlier stay set: "--help --bogus" returns both help and an error, while
      // "--bogus --help" returns only the error.
      break;
    }
  }
  return options;
}

std::string usageText() {
  return "Usage: pellucam [--listen-all]\n"
         "Shows network cameras in a web browser: open http://localhost:7788/\n"
         "\n"
         "Options:\n"
         "  --listen-all  serve port 7788 on every local address (IPv4 and IPv6), not only on\n"
         "                loopback (127.0.0.1 and ::1); then any machine that can reach this one\n"
         "                can use the service, which asks for no login\n"
         "  -h, --help    show this text and end\n";
}
