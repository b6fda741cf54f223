// The web sites the user allowed to show cameras through the service (a copy of the page published
// elsewhere, say), kept in the configuration directory. Lives on the service's io thread.
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class OriginGrants {
 public:
  // Reads the grants kept in `file`; without a file they last until the program ends.
  explicit OriginGrants(std::optional<std::filesystem::path> file);

  bool contains(std::string_view origin) const { return origins_.contains(origin); }
  std::vector<std::string> list() const { return {origins_.begin(), origins_.end()}; }

  // Each change is saved before it counts: false, and nothing changed, when it cannot be saved.
  bool add(const std::string& origin);
  bool remove(const std::string& origin);

 private:
  bool save(const std::set<std::string, std::less<>>& origins) const;

  std::optional<std::filesystem::path> file_;
  std::set<std::string, std::less<>> origins_;
};
