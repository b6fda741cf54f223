/*
 * Keeps the allowed origins as a sorted set in memory, read once from a text file with one origin
 * a line. Changes are made to a copy that replaces the live set only after save succeeds, so a
 * failed write leaves the set as it was.
 */
#include "access/origin_grants.hpp"

#include "access/request_guard.hpp"
#include "common/config_file.hpp"

#include <sstream>

OriginGrants::OriginGrants(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_) return;
  auto content = readConfigFile(*file_);
  if (!content) return;
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    // Only what the service itself would have written counts: a hand-edited line is read as the
    // origin it names, or dropped.
    if (auto origin = originOf(line)) origins_.insert(*origin);
  }
}

bool OriginGrants::add(const std::string& origin) {
  if (origins_.contains(origin)) return true;
  auto changed = origins_;
  changed.insert(origin);
  if (!save(changed)) return false;
  origins_ = std::move(changed);
  return true;
}

bool OriginGrants::remove(const std::string& origin) {
  auto found = origins_.find(origin);
  if (found == origins_.end()) return true;
  auto changed = origins_;
  changed.erase(origin);
  if (!save(changed)) return false;
  origins_ = std::move(changed);
  return true;
}

// Writes the whole set each time. The heading starts with '#', so the constructor skips it on the
// next read. Without a file this succeeds at once.
bool OriginGrants::save(const std::set<std::string, std::less<>>& origins) const {
  if (!file_) return true;
  std::string content = "# Web sites allowed to show cameras through Pellucam, one origin a line.\n";
  for (const auto& origin : origins) content += origin + "\n";
  return writeConfigFile(*file_, content);
}
