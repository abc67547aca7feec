// What a transfer tells its front end while it runs: the plan with the
// analysis, the progress, notes (warnings, errors, news such as a
// reconnect) and the stages. The session decides what is said and when;
// a front end decides how it looks: the terminal draws lines and a live
// progress line, the app's jobs turn the same calls into their events.
//
// Threads: every call comes from the thread that drives the session, except
// Notes::note, which the run log also makes from the thread of a step (a
// Sender's or Receiver's warnings); an implementation guards what note
// touches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/path.hpp"
#include "sync/scan.hpp"

namespace kv {

class ProgressCounters;
struct TransferOpts;

// Identity-compared errors of a run's end that are no failure: the operator
// ended the input or declined, and Ctrl+C or a termination request.
extern const LocalText errCancelled;
extern const LocalText errInterrupted;

// How a note is meant: news, a success, a warning or an error.
enum class Tone { Info, Ok, Warning, Error };

// Where a run's notes go.
class Notes {
 public:
  virtual ~Notes() = default;
  virtual void note(Tone tone, std::string_view text) = 0;
};

// One unit of work: a source path on the source side and the target folder
// on the target side.
struct Job {
  std::string src;
  std::string dst;
  bool operator==(const Job&) const = default;
};

// Who is source and target in a plan: the side labels ("dieser Server" or
// the peer's label) and the path styles of both sides.
struct PlanSides {
  std::string srcLabel;
  std::string dstLabel;
  PathSystem srcOS = PathSystem::Posix;
  PathSystem dstOS = PathSystem::Posix;
};

// The plan shown before a transfer starts.
struct Plan {
  const std::vector<Job>& jobs;
  const std::vector<ScanSummary>* scans;  // the analysis, one per job; null for a transfer without one
  const PlanSides& sides;
  const TransferOpts& opts;
};

class Reporter : public Notes {
 public:
  // A new stage of the run begins ("Übertragung").
  virtual void stage(std::string_view title) = 0;
  virtual void plan(const Plan& plan) = 0;
  // Every 200 ms while a step runs, with the counters of its progress.
  virtual void progress(const ProgressCounters& counters) = 0;
  // The step ended or was interrupted: no progress until the next one.
  virtual void progressEnded() = 0;
};

}  // namespace kv
