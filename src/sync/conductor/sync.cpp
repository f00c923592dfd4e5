// The sync of one table: pages from the source into the staging table, then
// the lake step, with every outcome recorded.
#include <exception>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/time.h"
#include "sync/conductor/conductor.h"
#include "sync/conductor/notes.h"
#include "sync/conductor/prefetch.h"

namespace conductor {

namespace {

platform::metrics::Histogram lake_seconds("tarnway_lake_duration_seconds",
                                          "Time to load a table's staged rows into the lake.", {},
                                          {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300});
using SysClock = std::chrono::system_clock;

constexpr auto kRecording_timeout = std::chrono::seconds(30);

Error exception_error(std::string_view api_name, std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("sync of {} stopped by an internal error: {}", api_name, e.what()));
  } catch (...) {
    return Error::New(fmt::format("sync of {} stopped by an internal error", api_name));
  }
}

}  // namespace

void Conductor::add_no_change_table_id(int64_t source_table_id) {
  {
    std::lock_guard lk(mu);
    No_change_table_ids.push_back(source_table_id);
  }
  if (notes_) notes_->Add(source_table_id);
  else (void)Loader->Update_batch_load_add_no_change_tables(Batch_load_id, source_table_id);
}

Conductor::First_uri Conductor::Determine_uri(const Context& ctx, copier::Pgx_copier& pc) {
  switch (pc.Preferred_load_scope) {
    case enum_::LOAD_SCOPE_FULL:
    case enum_::LOAD_SCOPE_DIFFERENTIAL: return {Fetcher->Uri_full(pc.Api_name), enum_::LOAD_SCOPE_FULL};
    case enum_::LOAD_SCOPE_INCREMENTAL: {
      if (!pc.Prior_modified_at && !prior_absent_.contains(pc.Sink_table_id)) {
        auto prior = Loader->Find_prior_modified_at(ctx, pc.Sink_table_id, Fetcher->Base_uri());
        if (prior) {
          pc.Prior_modified_at = *prior;
        } else {
          slog::Error("Error finding prior modified at, falling back to full load...",
                      {{"error", prior.error()}, {"sink_table_id", pc.Sink_table_id}, {"api_name", pc.Api_name}});
        }
      }
      if (pc.Prior_modified_at)
        return {Fetcher->Uri_incremental(pc.Api_name, *pc.Prior_modified_at), enum_::LOAD_SCOPE_INCREMENTAL};
      return {Fetcher->Uri_full(pc.Api_name), enum_::LOAD_SCOPE_FULL};
    }
    default: return {"", pc.Preferred_load_scope};
  }
}

void Conductor::Sync(const Context& ctx, copier::Pgx_copier_interface& pi) { (void)sync_table(ctx, pi); }

namespace {

// One attempt at one table: where it reads, what it recorded, what it cost.
// A retry is a new attempt; only the prior modification time, which the
// copier keeps, carries over.
struct Table_attempt {
  dbw::SysTime execution_start_at;
  int64_t batch_load_id = 0;
  Load_Scope load_scope;
  std::string start_uri;
  std::string next_uri;
  int64_t load_id = 0;
  Duration duration_fetch{0}, duration_copy{0};
  int64_t rows_staged = 0;
  bool fetched_any = false;
  bool no_change = false;
  std::vector<Error> errs;

  void add(Error e) {
    if (e) errs.push_back(std::move(e));
  }
};

}  // namespace

Conductor::Table_outcome Conductor::sync_table(const Context& parent, copier::Pgx_copier_interface& pi,
                                               Page_prefetcher* pf) {
  auto [ctx, cancel] = Time->WithTimeout(parent, Config.Single_process_timeout);
  platform::CancelOnExit release{cancel};
  copier::Pgx_copier& pc = pi.Pgx_copier_get();
  Table_attempt at;
  at.execution_start_at = platform::ToTime(Time->Now());
  at.batch_load_id = Batch_load_id;

  if (ctx.Done()) {
    pi.Track_errors({ctx.Err()});
    return {};
  }
  // The copier stages under this attempt's load, none until it is recorded.
  pc.Load_id = 0;

  auto body = [&] {
    slog::Info("Started sync " + pc.Api_name + "...", {{"load_scope", std::string(pc.Preferred_load_scope.String())}});
    First_uri first = Determine_uri(ctx, pc);
    at.start_uri = first.uri;
    at.load_scope = first.scope;
    at.next_uri = at.start_uri;
    // The next page on its way while this one is staged; abandoned on every early way out.
    bool in_flight = false;
    platform::CancelFunc cancel_prefetch;
    struct Abandon {
      bool& in_flight;
      platform::CancelFunc& cancel;
      Page_prefetcher* pf;
      ~Abandon() {
        if (!in_flight) return;
        cancel();
        (void)pf->Take();
      }
    } abandon{in_flight, cancel_prefetch, pf};
    while (true) {
      if (at.next_uri.empty()) {
        // A note for the load's record: its failure never fails rows already staged.
        if (at.load_id != 0)
          if (Error e = Loader->Record_unknown_keys(ctx, at.load_id, pc.Unknown_keys))
            slog::Warn("Failed to record unknown keys", {{"error", e}, {"api_name", pc.Api_name}});
        if (at.load_id != 0 && at.rows_staged < 1) {
          // A load record without staged rows: a full lake step would mark every row deleted.
          at.add(Error::New(fmt::format("copier {} staged no rows from its pages", pc.Api_name)));
        } else if (at.load_id != 0) {
          auto lake_start = Time->Monotonic();
          auto [res, err] = Loader->Load_lake_from_queue(ctx, "bc", pc.Db_table_name, Batch_load_id, at.load_id,
                                                         at.load_scope, at.duration_fetch, at.duration_copy);
          lake_seconds.Observe({}, std::chrono::duration<double>(Time->Monotonic() - lake_start).count());
          at.add(err);
          if (res.error_summary && !res.error_summary->empty())
            at.add(Error::New("load_lake_from_queue completed with error: " + *res.error_summary));
          else if (!err && !res.successful)
            at.add(Error::New("load_lake_from_queue completed with error: the lake load was not successful"));
        } else if (at.fetched_any) {
          // The whole table had no rows.
          at.no_change = true;
          add_no_change_table_id(pc.Source_table_id);
        }
        return;
      }
      if (ctx.Done()) {
        at.add(platform::Errorf(fmt::format("copier {} timed out or was cancelled: %w", pc.Api_name), ctx.Err()));
        return;
      }
      platform::Result<std::string> page = platform::Fail("page not fetched");
      if (in_flight) {
        in_flight = false;
        Page_prefetcher::Fetched f = pf->Take();
        page = std::move(f.page);
        at.duration_fetch += f.took;
      } else {
        auto t0 = Time->Monotonic();
        page = Fetcher->Fetch_clean_json_data(ctx, at.next_uri);
        at.duration_fetch += Time->Monotonic() - t0;
      }
      if (!page) {
        at.add(page.error());
        return;
      }
      at.fetched_any = true;
      copier::Load_result lr = pi.Load_rows(*page);
      // The copier keeps what it decoded: the page's bytes can go before the copy.
      std::string().swap(*page);
      at.next_uri = lr.next_link;
      if (lr.err) {
        at.add(lr.err);
        return;
      }
      if (pf && !at.next_uri.empty()) {
        auto [pctx, pcancel] = platform::WithCancel(ctx);
        cancel_prefetch = pcancel;
        pf->Start(*Fetcher, pctx, at.next_uri);
        in_flight = true;
      }
      if (lr.count <= 0) continue;
      if (at.load_id == 0) {
        // Not under the run's context: a cancel that lands after the record
        // is written but before its id is read would leave a load nobody ends.
        // The loop checks the run's context again right after.
        auto [rctx, rcancel] = platform::WithTimeout(Context::Background(), kRecording_timeout);
        platform::CancelOnExit rrelease{rcancel};
        auto id = Loader->New_load_began_earlier(rctx, at.batch_load_id, pc.Sink_table_id, at.load_scope,
                                                 at.execution_start_at, at.start_uri, pc.Prior_modified_at);
        if (!id) {
          at.add(id.error());
          return;
        }
        at.load_id = *id;
        pc.Load_id = at.load_id;
      }
      auto c0 = Time->Monotonic();
      copier::Copy_result cr = pi.Copy_using_pgx_fallback_insert_each(ctx);
      if (!cr.errs.empty()) {
        for (auto& e : cr.errs) at.add(std::move(e));
        return;
      }
      at.rows_staged += cr.rows_queued;
      at.duration_copy += Time->Monotonic() - c0;
      at.add(Loader->Update_load_progress(ctx, at.load_id, at.rows_staged));
    }
  };

  try {
    body();
  } catch (...) {
    at.errs.push_back(exception_error(pc.Api_name, std::current_exception()));
  }

  // Counted where the outcome is decided, as the records will show it: a
  // table cancelled before its first record leaves neither.
  const Error joined = at.errs.empty() ? Error{} : Error::Join(at.errs);
  std::string outcome;
  if (!joined) outcome = at.no_change ? "NoChange" : (at.load_id != 0 ? "Success" : "");
  else if (at.load_id != 0) outcome = platform::IsCanceled(joined) ? "Cancelled" : "Failed";
  else if (!platform::IsCanceled(joined)) outcome = "Failed";
  if (!outcome.empty()) loader::Tables_by_outcome().Add({outcome});
  if (at.load_id != 0 && at.rows_staged > 0) loader::Rows_staged().Add({}, double(at.rows_staged));

  try {
    pc.Errors = at.errs;
    if (joined) {
      for (const Error& e : at.errs) {
        auto [summary, detail] = copier::Error_to_string(e);
        if (!detail.empty())
          slog::Error("Error in sync " + pc.Api_name, {{"error_summary", summary}, {"error_detail", detail}});
        else slog::Error("Error in sync " + pc.Api_name, {{"error", summary}});
      }
      auto [rctx, rcancel] = platform::WithTimeout(Context::Background(), kRecording_timeout);
      platform::CancelOnExit rrelease{rcancel};
      if (at.load_id != 0) {
        if (Error e = Loader->End_load(rctx, at.load_id, at.rows_staged, joined))
          slog::Error("Failed to record load failure to DB", {{"error", e}, {"api_name", pc.Api_name}});
      } else if (!platform::IsCanceled(joined)) {
        auto r =
            Loader->New_load_with_error(rctx, at.batch_load_id, pc.Sink_table_id, at.load_scope, at.execution_start_at,
                                        at.start_uri, pc.Prior_modified_at, at.duration_fetch, joined);
        if (!r) slog::Error("Failed to record load error to DB", {{"error", r.error()}, {"api_name", pc.Api_name}});
      }
    }
  } catch (...) {
    pc.Errors.push_back(exception_error(pc.Api_name, std::current_exception()));
  }
  pi.Close();
  Table_outcome out;
  out.ran = true;
  out.no_change = at.no_change && !joined;
  out.rows_staged = at.load_id != 0 ? at.rows_staged : 0;
  return out;
}

}  // namespace conductor
