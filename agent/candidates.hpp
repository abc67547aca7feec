// The folders an agent suggests as worth moving: a fixed table per system,
// filtered by what exists and holds something. The tables are plain data so
// both systems' rules are checked on any machine.
#pragma once

#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "core/path.hpp"

namespace kv {

struct CandidateRule {
  std::string path;
  std::string labelDe;
  std::string labelEn;
  bool mustBeNonEmpty = true;
};

[[nodiscard]] std::vector<CandidateRule> linuxCandidateTable(const std::string& home);
[[nodiscard]] std::vector<CandidateRule> windowsCandidateTable(const std::string& home, const std::string& systemDrive,
                                                               const std::vector<std::string>& fixedDrives);
// Keeps the rules whose folder exists (and is listable and non-empty where
// required), each path once, cleaned, labelled in the current language.
[[nodiscard]] std::vector<Candidate> pickCandidates(const std::vector<CandidateRule>& rules, PathSystem sys);

// The PRETTY_NAME of an os-release text without quotes, or "Linux".
[[nodiscard]] std::string systemLabelFrom(std::string_view osRelease);

}  // namespace kv
