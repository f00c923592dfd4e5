// One run from request to outcome: what was asked, the context every step of
// it watches, its batch load and what it came to. The run alone ends its
// batch load, once, whichever way it goes: performed, cancelled before it
// started, or cut short.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dbw/dbw.h"
#include "platform/context.h"
#include "platform/error.h"
#include "sync/conductor/conductor.h"

namespace conductor {

class Run {
 public:
  // Reads the action and selects the tables. The run's context derives from
  // `parent` (the background for runs asked for over the service).
  Run(Run_config request, std::shared_ptr<dbw::DBW> db, std::shared_ptr<Page_source> source,
      const Context& parent = Context::Background());
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const Run_config& Request() const { return c_->Config; }
  const Action_plan& Plan() const { return c_->Plan; }
  size_t Tables_selected() const { return c_->Copiers.size(); }
  const Context& Ctx() const { return ctx_; }
  int64_t Batch_load_id() const;

  // Records the batch load as queued; the id is kept even with an error (0 then).
  Error Record_queued(const Context& ctx);

  // Claims the run for the worker: false when it was cancelled or ended first.
  bool Begin();
  // Performs the action, then ends the batch load. Only after Begin.
  const Run_result& Perform();
  const Run_result& Outcome() const { return outcome_; }

  enum class Cancelled { queued, running, already, ended };
  // Cancels the run with the user's message, recorded when its batch load
  // ends. A run not yet begun never begins and ends its batch load here (the
  // error is that ending's); one that runs stops and ends its own.
  std::pair<Cancelled, Error> Cancel(const std::string& message);
  // Ends the context only (shutdown): a run not begun stays open in the
  // database for the next start to close.
  void Abandon();
  // Ends the batch load if this run never began (a failed hand-over).
  Error End_unbegun();

  // The engine behind the run (tests read its copiers).
  Conductor& Engine() { return *c_; }

 private:
  enum class State { built, running, ending, ended };
  // The right to end the batch load: one caller gets it.
  bool claim_end();
  Error write_end();

  std::unique_ptr<Conductor> c_;
  Context ctx_ = Context::Background();
  platform::CancelFunc cancel_;
  mutable std::mutex mu_;
  State state_ = State::built;
  int64_t batch_load_id_ = 0;
  std::string cancel_msg_;  // the user's, when the user cancelled
  Run_result outcome_;
};

}  // namespace conductor
