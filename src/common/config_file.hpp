// The program's own small files in the user's configuration directory: the sites the user allowed
// and the pairing of other machines.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// $XDG_CONFIG_HOME/pellucam, else ~/.config/pellucam; nothing when neither can be told.
std::optional<std::filesystem::path> configDirectory();

// The whole file, or nothing when it cannot be read (a missing file included).
std::optional<std::string> readConfigFile(const std::filesystem::path& file);

// Replaces the file in one step, readable by the user alone (the directory made, 0700, when
// missing): a crash leaves the old file or the new one, never half of one. False when it failed;
// the old file is then untouched.
bool writeConfigFile(const std::filesystem::path& file, std::string_view content);
