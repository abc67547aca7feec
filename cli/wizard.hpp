// The interactive wizard: a German question-and-answer dialogue that builds
// the same connection and transfer options as push, pull, listen and scan,
// hands them to the session, the listener and the scan report, and prints the
// equivalent command line. It owns no transfer logic and no state between
// its dialogues; every question goes through the UI, whose ended input
// (errCancelled) ends the wizard.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/reports.hpp"
#include "cli/transfer.hpp"
#include "core/error.hpp"
#include "core/path.hpp"
#include "core/requests.hpp"
#include "net/conn_spec.hpp"

namespace kv {

class UI;

// The whole dialogue; the exit code is always 0. usage gives the program's
// usage text, which the menu offers.
int runWizard(UI& ui, const UsageText& usage);

// Asks how the other server is reached and connects; the session reports
// to `reporter`. A null session without an error means the user chose "Zurück".
[[nodiscard]] Result<std::unique_ptr<Session>> wizardConnect(UI& ui, Reporter& reporter);

// Turns a typed path into the resolved one, or says why it cannot be used.
using PathCheck = std::function<Result<std::string>(const std::string&)>;

// The 0-based candidate numbers an answer picks in the order typed, or
// nothing when the answer is to be taken as a path of its own.
[[nodiscard]] std::optional<std::vector<std::size_t>> parsePicks(std::string_view answer, std::size_t candidates);

// Shows the candidates and asks until every chosen path passes the check.
// A check error that is a lost or broken connection is returned; other
// errors are shown and the list is offered again.
[[nodiscard]] Result<std::vector<std::string>> pickSources(UI& ui, std::string_view title,
                                                           const std::vector<Candidate>& candidates,
                                                           const PathCheck& check);

// The suggested target folder for a source.
[[nodiscard]] std::string defaultTarget(std::string_view sourcePath, PathSystem sourceOS,
                                        PathSystem targetOS, std::string_view sourceHost,
                                        std::string_view targetHome);

// Errors other than errCancelled have been shown.
[[nodiscard]] Status wizardTransfer(UI& ui, Direction direction);
[[nodiscard]] Status wizardListen(UI& ui);
[[nodiscard]] Status wizardScan(UI& ui);

// The text as one command-line argument of the given system's shell.
[[nodiscard]] std::string quoteArg(std::string_view text, PathSystem sys = runningPathSystem());

// The program word of a repeated command: the path the program was started
// by, or on Linux its plain name when that path has no folder part.
[[nodiscard]] std::string commandProgram(std::string_view startPath, PathSystem sys = runningPathSystem());

// One command line per job that repeats the transfer without the dialogue.
[[nodiscard]] std::vector<std::string> equivalentCommand(std::string_view program, Direction direction,
                                                         const std::vector<Job>& jobs, const ConnSpec& spec,
                                                         const TransferOpts& opts,
                                                         PathSystem sys = runningPathSystem());

}  // namespace kv
