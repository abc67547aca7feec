// The texts that tell the operator what a folder holds and what a transfer
// did: the scan command and its report, the plan printed before a
// transfer, the hints about what will not travel as it is, and the result
// summary. Owns no state; everything goes out through the UI. The hints,
// plural and fmtBytesL follow the current language, the labels stay German.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/path.hpp"
#include "sync/scan.hpp"
#include "transfer/reporter.hpp"

namespace kv {

class UI;
struct TransferOpts;
struct Summary;

// "1 Datei", "0 Dateien", "1.234 Einträge"; the nouns of this module turn
// English with the language.
[[nodiscard]] std::string plural(std::int64_t n, std::string_view singular, std::string_view pluralForm);
// fmtBytes, with a decimal point instead of the comma in English.
[[nodiscard]] std::string fmtBytesL(std::int64_t n);

// Hints about what will not travel as it is, in the current language. owner
// is the --chown value (empty: none; "-" where no owner question arises).
[[nodiscard]] std::vector<std::string> scanHints(const std::vector<ScanSummary>& scans, PathSystem srcOS,
                                                 PathSystem dstOS, std::string_view owner);

void printScan(UI& ui, const ScanSummary& scan, bool withName);
// scans is null for a transfer without analysis.
void printPlan(UI& ui, const std::vector<Job>& jobs, const std::vector<ScanSummary>* scans, const PlanSides& sides,
               const TransferOpts& opts);
// Nothing when summary is null.
void printSummary(UI& ui, const Summary* summary);

// The scan command: analyses local folders and prints their reports.
int cmdScan(UI& ui, const std::vector<std::string>& args);
[[nodiscard]] int scanAndPrint(UI& ui, const std::vector<std::string>& paths, const std::vector<std::string>& excludes,
                               bool defaultExcludes);

// An error text that may span lines (continuation lines begin with blanks):
// the first as an error line, the others as they are.
void failLines(UI& ui, std::string_view text);

}  // namespace kv
