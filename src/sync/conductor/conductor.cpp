/*
 * Turns a run's configuration into a list of table copiers and keeps the batch load record for
 * them. Construction settles the plan, makes the task pool, selects the copiers and then builds
 * the extra configuration; queueing or starting a batch load afterwards records the selected table
 * ids. The selection paths end in Add_copier, which fills Copiers and Source_table_ids in step.
 * Batch_load_id carries the open record from Queue_new_batch_load or Start_new_batch_load to
 * Finish_batch_load, which clears it.
 */
#include "sync/conductor/conductor.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/time.h"
#include "platform/trim.h"
#include "sync/bc/catalogue.h"
#include "sync/conductor/bc_source.h"

namespace conductor {

namespace {

bool is_concurrent(Sync_Method sm) {
  return sm == enum_::SYNC_CONCURRENT || sm == enum_::SYNC_CONCURRENT_WITH_RETRY ||
         sm == enum_::SYNC_CONCURRENT_MINIMAL;
}

}  // namespace

const std::vector<std::string>& Minimal_copier_names() {
  // The order matters: Add_specific_copiers selects in the order of the names it is given.
  static const std::vector<std::string> names{
      "purch_inv_line",
      "item_ledger_entry",
      "gl_entry",
      "company_information",
      "dimension",
      "dimension_value",
      "dimension_set_entry",
      "purch_inv_line_aggregate",
      "vlm_sales_and_shipping_setup",
      "tax_group",
      "item_category",
      "payment_method",
      "shipment_method",
      "inventory_posting_group",
      "unit_of_measure",
      "location",
      "bank_account",
      "salesperson_purchaser",
      "payment_terms",
      "vlm_delivery",
      "accounting_period",
      "country_region",
      "user",
      "vlm_generator",
      "tax_area",
      "tax_area_line",
      "sales_header",
      "vlm_purch_rcpt_invoice",
      "fixed_asset",
      "sales_line",
      "gl_account",
      "vlm_posted_purch_rcpt_invoice",
      "item",
      "customer",
      "vendor",
      "contact",
      "default_dimension",
      "purchase_header",
      "purchase_line",
      "vlm_posted_delivery",
      "purchase_header_archive",
      "purch_inv_header",
      "sales_invoice_header",
      "sales_shipment_header",
      "vlm_purch_rcpt_invoice_archive",
      "sales_header_archive",
      "vlm_salesand_shipping",
      "sales_invoice_line",
      "sales_line_archive",
      "sales_shipment_line",
      "purchase_line_archive",
  };
  return names;
}

Action_plan Parse_action(std::string_view action) {
  std::string word = platform::AsciiLower(action);
  Action_plan p;
  p.sync_method = enum_::String_to_sync_method(word);
  // "profile" counts only when the word is not a sync method, so "Profile" gives an unspecified
  // method with profile and supported both true, while an unknown word leaves both false.
  p.profile = p.sync_method == enum_::SYNC_UNSPECIFIED && word == "profile";
  p.supported = p.sync_method != enum_::SYNC_UNSPECIFIED || p.profile;
  return p;
}

std::pair<bool, Sync_Method> Is_action_supported(std::string_view action) {
  Action_plan p = Parse_action(action);
  return {p.supported, p.sync_method};
}

std::string build_extra_configuration_json(const Run_config& conf, Sync_Method sm) {
  std::string out = "{\"execution_trigger\":";
  out += platform::JsonQuote(conf.Execution_trigger.Display());
  // The configured number is written, not the clamped one the constructor sizes its pool with: a
  // Max_concurrent of 0 is recorded as 0.
  if (is_concurrent(sm)) out += fmt::format(",\"num_workers\":{}", conf.Max_concurrent);
  out += ",\"should_refresh_model\":";
  out += conf.Should_refresh_model ? "true" : "false";
  out += ",\"sync_method\":";
  out += platform::JsonQuote(sm.Display());
  out += '}';
  return out;
}

// Members initialise in the header's order, Config before Plan before Sync_method, and each reads
// the one before it. The initialisers read Config because conf has already been moved from.
Conductor::Conductor(const Context&, Run_config conf, std::shared_ptr<dbw::DBW> db,
                     std::shared_ptr<Page_source> fetcher)
    : Loader(loader::New_loader(std::move(db))),
      Fetcher(std::move(fetcher)),
      Config(std::move(conf)),
      Plan(Config.Plan ? *Config.Plan : Parse_action(Config.Action)),
      Sync_method(Plan.sync_method) {
  // Each worker has at most one page fetch and one half page in flight; the
  // strategy's own thread (one at a time, the retry) as much; and one writer.
  // Threads start only as work comes, so a cap above the tables costs nothing.
  const size_t workers = static_cast<size_t>(std::clamp<int64_t>(Config.Max_concurrent, 1, 1024));
  // A Max_concurrent of 4 gives 3 * 4 + 3 = 15; 0 is raised to 1 and gives 6.
  exec_ = std::make_unique<platform::http::TaskPool>(3 * workers + 3, 3 * workers + 3);
  // Must follow the creation of exec_, because Add_copier hands each copier a spawn function that
  // captures the pool's pointer.
  Add_copiers_from_config();
  Extra_configuration = build_extra_configuration_json(Config, Sync_method);
}

copier::Spawn Conductor::spawn() {
  // The function holds a plain pointer to the pool, so it must not be called once the Conductor is
  // gone.
  return [pool = exec_.get()](std::function<void()> f) { return pool->Run(std::move(f)); };
}

Conductor::~Conductor() = default;

std::unique_ptr<Conductor> New_conductor(const Context& ctx, Run_config conf, std::shared_ptr<dbw::DBW> db,
                                         std::shared_ptr<Page_source> fetcher) {
  return std::make_unique<Conductor>(ctx, std::move(conf), std::move(db), std::move(fetcher));
}

void Apply_settings(Run_config& rc, std::shared_ptr<const system_::Config> conf) {
  if (conf) {
    // Copied even when 0, unlike the durations below; the Conductor's constructor then clamps it
    // to at least 1.
    rc.Max_concurrent = conf->Max_concurrent;
    // A Config not read from the environment leaves them 0: keep the defaults.
    if (conf->Single_process_timeout.count() != 0) rc.Single_process_timeout = conf->Single_process_timeout;
    if (conf->Retry_delay.count() != 0) rc.Retry_delay = conf->Retry_delay;
  }
  // Moved last, since the lines above still read through conf. A null conf leaves the limits alone
  // but clears Settings.
  rc.Settings = std::move(conf);
}

std::shared_ptr<Page_source> New_page_source(const system_::Config& conf) {
  return std::make_shared<Bc_page_source>(fetcher::New_bc_fetcher(conf));
}

void Conductor::Add_copier(Copier_ptr p) {
  // Refers into the copier object itself, so it stays valid when the owning pointer is moved into
  // Copiers at the end.
  copier::Pgx_copier& pc = p->Pgx_copier_get();
  // Two threads must never share one copier: a table selected twice runs once.
  if (std::find(Source_table_ids.begin(), Source_table_ids.end(), pc.Source_table_id) != Source_table_ids.end()) {
    slog::Info("Copier already selected, skipped", {{"api_name", pc.Api_name}});
    return;
  }
  // A scope the copier already prefers wins over the run's.
  if (pc.Preferred_load_scope == enum_::LOAD_SCOPE_UNSPECIFIED) pc.Preferred_load_scope = Config.Load_scope;
  pc.Background = spawn();
  Source_table_ids.push_back(pc.Source_table_id);
  Copiers.push_back(std::move(p));
}

void Conductor::Add_specific_copiers(const std::vector<std::string>& copiers_names) {
  auto all = bc::available_copiers(Loader->Db);
  for (const std::string& raw : copiers_names) {
    std::string_view name = platform::TrimSpace(raw);
    for (auto& c : all) {
      // A copier that was moved out leaves a null slot, which the first test skips when a later
      // name is looked up. Names match exactly after trimming, and one that matches nothing is
      // passed over silently.
      if (c && c->Pgx_copier_get().Api_name == name) {
        Add_copier(std::move(c));
        break;
      }
    }
  }
}

void Conductor::Add_copiers_by_table_ids(const std::vector<int64_t>& table_ids) {
  // Copiers that no id picks are destroyed with this list on return. Selection follows the order
  // of the ids, not that of the catalogue.
  auto all = bc::available_copiers(Loader->Db);
  for (int64_t id : table_ids) {
    for (auto& c : all) {
      if (c && c->Pgx_copier_get().Source_table_id == id) {
        Add_copier(std::move(c));
        break;
      }
    }
  }
}

void Conductor::Add_minimal_copiers() {
  Add_specific_copiers(Minimal_copier_names());
  slog::Info("Added minimal copiers to the queue", {{"count", static_cast<int64_t>(Copiers.size())}});
}

void Conductor::Add_default_copiers() {
  for (auto& c : bc::available_copiers(Loader->Db)) Add_copier(std::move(c));
  slog::Info("Added default copiers to the queue", {{"count", static_cast<int64_t>(Copiers.size())}});
}

void Conductor::Add_copiers_from_config() {
  // Construction still succeeds for an unsupported action; the run just has no copiers.
  if (!Plan.supported) {
    slog::Error("Unsupported action", {{"action", Config.Action}});
    return;
  }
  if (Plan.profile) return;  // profiling selects no table
  // The first choice that applies is used alone: with both names and table ids given, the ids are
  // ignored. Names that match nothing select no table, without falling back to the defaults.
  if (!Config.Copier_names.empty()) Add_specific_copiers(Config.Copier_names);
  else if (!Config.Include_table_ids.empty()) Add_copiers_by_table_ids(Config.Include_table_ids);
  else if (Sync_method == enum_::SYNC_CONCURRENT_MINIMAL) Add_minimal_copiers();
  else Add_default_copiers();
}

Error Conductor::Queue_new_batch_load(const Context& ctx) {
  auto id = Loader->New_batch_load(ctx, Config.Batch_load_prefix, Config.Load_scope, Config.Initiator, Source_table_ids,
                                   std::nullopt, Extra_configuration, Config.Instance_no);
  // A failure leaves 0 here, which makes a later Finish_batch_load do nothing.
  Batch_load_id = id.value_or(0);
  return id ? Error{} : id.error();
}

// Differs from Queue_new_batch_load only in passing the current time where that one passes
// nullopt.
Error Conductor::Start_new_batch_load(const Context& ctx) {
  auto id = Loader->New_batch_load(ctx, Config.Batch_load_prefix, Config.Load_scope, Config.Initiator, Source_table_ids,
                                   platform::ToTime(Time->Now()), Extra_configuration, Config.Instance_no);
  Batch_load_id = id.value_or(0);
  return id ? Error{} : id.error();
}

Error Conductor::Finish_batch_load(const std::string& cancel_msg) {
  if (Batch_load_id == 0) return {};
  std::vector<int64_t> no_change;
  {
    // The ids are copied under the lock so that mu is not held during the End_batch_load call.
    std::lock_guard lk(mu);
    no_change = No_change_table_ids;
  }
  Error e = Loader->End_batch_load(Batch_load_id, no_change, cancel_msg);
  // Cleared even when ending failed, so a second call returns no error and does not try again; the
  // caller must act on the first result.
  Batch_load_id = 0;
  return e;
}

}  // namespace conductor
