#pragma once
#include <string>
#include <string_view>
#include <vector>

// What the command line asks for.
struct Options {
  // Every local address instead of loopback alone.
  bool listenAll = false;
  bool help = false;
  bool version = false;
  // Set when the command line cannot be followed; says why, for standard error.
  std::string error;
};

Options parseOptions(const std::vector<std::string_view>& args);

// The text of --help.
std::string usageText();

// The text of --version: the program's name and the version it was built as.
std::string versionText();
