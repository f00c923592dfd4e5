#include "sync/conductor/run.h"

#include "platform/log.h"

namespace conductor {

Run::Run(Run_config request, std::shared_ptr<dbw::DBW> db, std::shared_ptr<Page_source> source, const Context& parent) {
  auto [ctx, cancel] = platform::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  c_ = New_conductor(ctx_, std::move(request), std::move(db), std::move(source));
}

Run::~Run() { cancel_(); }

int64_t Run::Batch_load_id() const {
  std::lock_guard lk(mu_);
  return batch_load_id_;
}

Error Run::Record_queued(const Context& ctx) {
  Error e = c_->Queue_new_batch_load(ctx);
  std::lock_guard lk(mu_);
  batch_load_id_ = c_->Batch_load_id;
  return e;
}

bool Run::Begin() {
  std::lock_guard lk(mu_);
  if (state_ != State::built || ctx_.Done()) return false;
  state_ = State::running;
  return true;
}

const Run_result& Run::Perform() {
  outcome_ = c_->Perform_action(ctx_);
  if (claim_end()) (void)write_end();  // logged there; the outcome stands
  return outcome_;
}

bool Run::claim_end() {
  std::lock_guard lk(mu_);
  if (state_ == State::ending || state_ == State::ended) return false;  // one ending only
  state_ = State::ending;
  return true;
}

Error Run::write_end() {
  std::string msg;
  {
    std::lock_guard lk(mu_);
    msg = cancel_msg_;
  }
  // A run cut short by anything but the user (a shutdown, a test's parent
  // context) records the context's own text.
  if (msg.empty() && ctx_.Done() && platform::IsCanceled(ctx_.Err())) msg = ctx_.Err().message();
  const int64_t id = c_->Batch_load_id;
  Error e = c_->Finish_batch_load(msg);
  if (e) slog::Error("Failed to finish batch load", {{"error", e}, {"batch_load_id", id}});
  std::lock_guard lk(mu_);
  state_ = State::ended;
  return e;
}

std::pair<Run::Cancelled, Error> Run::Cancel(const std::string& message) {
  bool running = false;
  {
    std::lock_guard lk(mu_);
    if (!cancel_msg_.empty()) return {Cancelled::already, {}};
    if (state_ == State::ending || state_ == State::ended) return {Cancelled::ended, {}};
    cancel_msg_ = message;
    running = state_ == State::running;
    // Not begun: claimed here, so it never begins, and nobody else ends its batch load.
    if (!running) state_ = State::ending;
  }
  cancel_();  // outside the lock: the context's callbacks take locks of their own
  if (running) return {Cancelled::running, {}};
  return {Cancelled::queued, write_end()};
}

void Run::Abandon() { cancel_(); }

Error Run::End_unbegun() {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::built) return {};
    state_ = State::ending;
  }
  return write_end();
}

}  // namespace conductor
