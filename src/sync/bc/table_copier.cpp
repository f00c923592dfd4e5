#include "sync/bc/table_copier.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/base64.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/pg/codec.h"
#include "sync/bc/row_codec.h"

namespace bc {

using platform::Error;

namespace {

// Staged bytes: standard Base64 with padding, line breaks allowed.
const platform::Base64Options kStagedBase64{.skip_line_breaks = true};
// The error rows are read by browsers too.
constexpr platform::JsonStringOptions kHtmlSafe{.html_safe = true};

struct Ts {
  int64_t sec;
  int32_t nsec;
  int16_t offset_min;
};

// One decoded value. Texts and decoded bytes live in the page's byte buffer.
struct Cell {
  union {
    int64_t i;
    double d;
    bool b;
    struct {
      size_t off, n;
    } bin;
    Ts t;
  } v;
  bool present;
};

// One parser and one padded input buffer per worker thread: their buffers
// (the parsed document too) grow to the largest page seen and are reused, so
// a page costs no fresh memory beyond the values it keeps.
simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

std::string_view padded_copy(std::string_view bs) {
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t cap = 0;
  if (cap < bs.size() + simdjson::SIMDJSON_PADDING) {
    cap = bs.size() + bs.size() / 4 + simdjson::SIMDJSON_PADDING;
    buf = std::make_unique_for_overwrite<char[]>(cap);
  }
  std::memcpy(buf.get(), bs.data(), bs.size());
  std::memset(buf.get() + bs.size(), 0, simdjson::SIMDJSON_PADDING);
  return {buf.get(), bs.size()};
}

const char* json_type_name(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::ARRAY: return "array";
    case T::OBJECT: return "object";
    case T::INT64:
    case T::UINT64:
    case T::DOUBLE: return "number";
    case T::STRING: return "string";
    case T::BOOL: return "boolean";
    case T::NULL_VALUE: return "null";
  }
  return "value";
}

Error type_error(std::string_view where, simdjson::dom::element v, std::string_view want) {
  return Error::New(fmt::format("{}: cannot decode a JSON {} as {}", where, json_type_name(v.type()), want));
}

Timestamp to_timestamp(const Ts& t) { return {t.sec, t.nsec, t.offset_min}; }

void put_text(dbw::Value& v, std::string_view s) {
  // Reuse the string already in the slot: no allocation once the buffers have grown.
  if (auto* str = std::get_if<std::string>(&v)) str->assign(s.data(), s.size());
  else v.emplace<std::string>(s);
}

void put_time(dbw::Value& v, const Timestamp& t) {
  // A four-digit year always fits; nanoseconds are cut to the database's microseconds.
  v = dbw::SysTime(platform::Micros{t.sec * 1'000'000 + t.nsec / 1000});
}

}  // namespace

struct Page {
  std::string bytes;              // texts and decoded bytes, back to back
  std::unique_ptr<Cell[]> cells;  // row-major, one per field; each row cleared as it is decoded
  size_t nfields = 0;
  size_t nrows = 0;

  const Cell* row(size_t i) const { return cells.get() + i * nfields; }
  std::string_view text(const Cell& c) const { return c.present ? bin(c) : ""; }
  std::string_view bin(const Cell& c) const { return std::string_view(bytes).substr(c.v.bin.off, c.v.bin.n); }
};

namespace {

// A page's rows as the source of one COPY. Against the staging table's own
// column types it writes the binary rows straight from the cells.
class Page_source final : public dbw::CopyFromSource {
 public:
  Page_source(const Table_copier& c, const Page& page, int64_t load_id) : c_(c), page_(page), load_id_(load_id) {}
  Error Err() const override { return {}; }
  bool Next() override { return ++next_ <= page_.nrows; }
  Error Values(std::vector<dbw::Value>& out) override {
    c_.Row_values(next_ - 1, out);
    return {};
  }

  bool WritesBinaryRows(std::span<const unsigned> types) const override {
    namespace oid = platform::pg::oid;
    const auto fields = c_.Def().fields;
    if (types.size() != fields.size() + 1 || types.back() != oid::kInt8) return false;
    for (size_t k = 0; k < fields.size(); ++k) {
      unsigned t = types[k];
      bool ok = false;
      switch (fields[k].kind) {
        case Kind::Text:
        case Kind::Date:
        case Kind::Time: ok = t == oid::kText || t == oid::kVarchar; break;
        case Kind::Integer: ok = t == oid::kInt8; break;
        case Kind::Double: ok = t == oid::kFloat8; break;
        case Kind::Boolean: ok = t == oid::kBool; break;
        case Kind::Timestamp: ok = t == oid::kTimestamptz || t == oid::kTimestamp; break;
        case Kind::Bytes: ok = t == oid::kBytea; break;
      }
      if (!ok) return false;
    }
    return true;
  }

  Error BinaryRow(std::string& buf) override {
    namespace put = platform::pg::copy_field;
    const auto fields = c_.Def().fields;
    const Cell* row = page_.row(next_ - 1);
    put::Count(buf, fields.size() + 1);
    for (size_t k = 0; k < fields.size(); ++k) {
      const Field_def& f = fields[k];
      const Cell& c = row[k];
      if (!c.present && f.presence == Presence::Optional) {
        put::Null(buf);
        continue;
      }
      switch (f.kind) {
        case Kind::Text:
        case Kind::Date:
        case Kind::Time: put::Bytes(buf, page_.text(c)); break;
        case Kind::Integer: put::Int8(buf, c.v.i); break;
        case Kind::Double: put::Float8(buf, c.v.d); break;
        case Kind::Boolean: put::Bool(buf, c.v.b); break;
        case Kind::Timestamp: {
          // Whole microseconds, the fraction truncated as in the generic encoder.
          Timestamp t = c.present ? to_timestamp(c.v.t) : Zero_time;
          put::Timestamp(buf, (t.sec - put::kEpochUnixSeconds) * 1'000'000 + t.nsec / 1000);
          break;
        }
        case Kind::Bytes: put::Bytes(buf, page_.bin(c)); break;
      }
    }
    put::Int8(buf, load_id_);
    return {};
  }

 private:
  const Table_copier& c_;
  const Page& page_;
  int64_t load_id_;
  size_t next_ = 0;
};

// Rows usually carry their keys in field order, so the next field is tried first.
int field_index(const Table_def& def, const std::unordered_map<std::string_view, int>& index, std::string_view key,
                int guess) {
  if (static_cast<size_t>(guess) < def.fields.size() && def.fields[guess].json_key == key) return guess;
  auto found = index.find(key);
  return found == index.end() ? -1 : found->second;
}

// Pages of at least this many rows are decoded by two threads.
constexpr size_t kParallelRows = 512;

// Decodes rows [begin, end) of a page's "value" list, `it` at row `begin`,
// into their cells, keeping texts and bytes in `arena`.
Error walk_rows(const Table_def& def, const std::unordered_map<std::string_view, int>& index,
                simdjson::dom::array::iterator it, size_t begin, size_t end, Cell* cells, std::string& arena,
                std::map<std::string, int64_t, std::less<>>& unknown, std::stop_token st) {
  const size_t nf = def.fields.size();
  for (size_t r = begin; r < end; ++r, ++it) {
    if (st.stop_requested()) return {};
    simdjson::dom::element el = *it;
    simdjson::dom::object obj;
    if (el.get(obj)) return type_error(fmt::format("value[{}]", r), el, "a row object");
    Cell* row = cells + r * nf;
    std::fill_n(row, nf, Cell{});  // every cell starts absent
    int guess = 0;
    for (auto [key, v] : obj) {
      int idx = field_index(def, index, key, guess);
      if (idx < 0) {
        // OData annotations ("@odata.etag") are not fields.
        if (!key.starts_with('@')) {
          auto u = unknown.find(key);
          if (u == unknown.end()) u = unknown.emplace(std::string(key), 0).first;
          ++u->second;
        }
        continue;
      }
      guess = idx + 1;
      const Field_def& f = def.fields[idx];
      Cell& c = row[idx];
      c = Cell{};  // a repeated key: the last one counts, null too
      if (v.is_null()) continue;
      auto where = [&] { return fmt::format("value[{}].{}", r, key); };
      switch (f.kind) {
        case Kind::Text:
        case Kind::Date:
        case Kind::Time: {
          std::string_view s;
          if (v.get(s)) return type_error(where(), v, Kind_name(f.kind));
          c.v.bin = {arena.size(), s.size()};
          arena.append(s);
          break;
        }
        case Kind::Integer:
          if (v.type() != simdjson::dom::element_type::INT64) {
            if (v.is_number())
              return Error::New(fmt::format("{}: number {} is not a 64-bit integer", where(), simdjson::to_string(v)));
            return type_error(where(), v, "integer");
          }
          c.v.i = int64_t(v);
          break;
        case Kind::Double:
          if (v.get(c.v.d)) return type_error(where(), v, "double");
          break;
        case Kind::Boolean:
          if (v.get(c.v.b)) return type_error(where(), v, "boolean");
          break;
        case Kind::Timestamp: {
          std::string_view s;
          if (v.get(s)) return type_error(where(), v, "timestamp");
          auto t = platform::ParseRfc3339(s);
          if (!t) return Error::New(fmt::format("{}: \"{}\" is not an RFC 3339 time", where(), s));
          c.v.t = {t->sec, t->nsec, t->offset_min};
          break;
        }
        case Kind::Bytes: {
          std::string_view s;
          if (v.get(s)) return type_error(where(), v, "bytes");
          size_t off = arena.size();
          if (platform::AppendBase64Decoded(arena, s, kStagedBase64))
            return Error::New(fmt::format("{}: illegal Base64 data", where()));
          c.v.bin = {off, arena.size() - off};
          break;
        }
      }
      c.present = true;
    }
  }
  return {};
}

}  // namespace

Table_copier::Table_copier(const Table_def& def, std::shared_ptr<dbw::DBW> db) : def_(def) {
  int64_t id = def.sink_table_id;
  pc_.Source_table_id = -id;
  pc_.Sink_table_id = id;
  pc_.Db_table_name = std::string(def.db_table_name);
  pc_.Api_name = std::string(def.api_name);
  pc_.Schema_table = {"q", "bc_" + pc_.Db_table_name};
  pc_.Column_names.reserve(def.fields.size() + 1);
  for (const Field_def& f : def.fields) pc_.Column_names.emplace_back(f.column);
  pc_.Column_names.emplace_back("load_id");
  pc_.Db = std::move(db);
  pc_.Insert_sql = std::string(def.insert_sql);
}

Table_copier::~Table_copier() = default;

void Table_copier::Close() {
  rows_.reset();
  step_ = Step::closed;
}

size_t Table_copier::Row_count() const { return rows_ ? rows_->nrows : 0; }

copier::Load_result Table_copier::Load_rows(std::string_view bs) {
  if (key_index_.empty())
    for (size_t i = 0; i < def_.fields.size(); ++i) key_index_.emplace(def_.fields[i].json_key, static_cast<int>(i));
  // A fresh page: a failed decode must leave the held rows in place, and
  // dropping the old page at once keeps a copier to one page between calls.
  auto page = std::make_unique<Page>();
  std::string next_link;
  if (Error err = decode(bs, *page, next_link)) {
    // The rows held stay for inspection, but they were copied already or never will be.
    step_ = Step::load_failed;
    return {0, "", Error::New(fmt::format("failed to parse JSON response: {}", err.message()))};
  }
  rows_ = std::move(page);
  step_ = Step::loaded;
  return {static_cast<int64_t>(rows_->nrows), std::move(next_link), {}};
}

Error Table_copier::decode(std::string_view bs, Page& page, std::string& next_link) {
  simdjson::dom::element root;
  std::string_view input = padded_copy(bs);
  // The parsed document is the thread's scratch: the page keeps copies of its values.
  if (auto code = thread_parser().parse(input.data(), input.size(), false).get(root))
    return Error::New(simdjson::error_message(code));
  // Kept values are never longer than their JSON: one reservation, no moves.
  page.bytes.reserve(bs.size());
  simdjson::dom::object envelope;
  if (root.get(envelope)) return type_error("page", root, "an object");
  simdjson::dom::array value;
  bool have_value = false;
  for (auto [key, v] : envelope) {
    if (key == "value") {
      have_value = !v.is_null();
      if (have_value && v.get(value)) return type_error("value", v, "a list");
    } else if (key == "@odata.nextLink" || key == "@odata.context") {
      std::string_view s;
      if (!v.is_null() && v.get(s)) return type_error(key, v, "text");
      if (key == "@odata.nextLink") next_link.assign(s);
    }
  }
  // Not an OData collection (an error body, say): staging nothing would report "No Change".
  if (!have_value) return Error::New("the page has no \"value\" list");

  const size_t nf = def_.fields.size();
  const size_t n = value.size();
  page.nfields = nf;
  // Left uninitialised: each row is cleared just before it is decoded, while in cache.
  page.cells = std::make_unique_for_overwrite<Cell[]>(n * nf);
  page.nrows = n;
  // A large page is walked in two halves at once, the second into its own
  // buffer, joined after. The first error in row order is the one reported.
  size_t mid = n >= kParallelRows ? n / 2 : n;
  auto it = value.begin();
  std::string tail;
  Error tail_err;
  std::map<std::string, int64_t, std::less<>> unknown, tail_unknown;
  // The second half runs on the run's executor when it takes it; it is
  // stopped and waited for on every way out, before what it writes goes.
  std::stop_source stop;
  std::mutex helper_mu;
  std::condition_variable helper_cv;
  bool helper_running = false, tail_inline = false;
  struct Wait_helper {
    std::stop_source& stop;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& running;
    ~Wait_helper() {
      stop.request_stop();
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !running; });
    }
  } wait_helper{stop, helper_mu, helper_cv, helper_running};
  simdjson::dom::array::iterator at_mid = it;
  if (mid < n) {
    for (size_t i = 0; i < mid; ++i) ++at_mid;
    tail.reserve(bs.size() - bs.size() / 4);
    helper_running = true;
    auto work = [&, at_mid, st = stop.get_token()] {
      Error e = walk_rows(def_, key_index_, at_mid, mid, n, page.cells.get(), tail, tail_unknown, st);
      std::lock_guard lk(helper_mu);
      tail_err = std::move(e);
      helper_running = false;
      helper_cv.notify_all();
    };
    if (!pc_.Background || !pc_.Background(work)) {
      helper_running = false;
      tail_inline = true;
    }
  }
  if (Error err = walk_rows(def_, key_index_, it, 0, mid, page.cells.get(), page.bytes, unknown, {})) return err;
  if (tail_inline) tail_err = walk_rows(def_, key_index_, at_mid, mid, n, page.cells.get(), tail, tail_unknown, {});
  {
    std::unique_lock lk(helper_mu);
    helper_cv.wait(lk, [&] { return !helper_running; });
  }
  if (tail_err) return tail_err;
  for (auto& [k, count] : tail_unknown) unknown[k] += count;
  for (auto& [k, count] : unknown) {
    auto [at, added] = pc_.Unknown_keys.emplace(k, 0);
    at->second += count;
    // Once per table and run: the copier lives for one run.
    if (added)
      slog::Warn("Source field matches no column; its values are dropped",
                 {{"api_name", pc_.Api_name}, {"table", pc_.Db_table_name}, {"field", k}});
  }
  if (!tail.empty()) {
    const size_t base = page.bytes.size();
    page.bytes.append(tail);
    std::vector<size_t> kept;  // the fields whose cells point into the buffer
    for (size_t k = 0; k < nf; ++k) {
      Kind kind = def_.fields[k].kind;
      if (kind != Kind::Integer && kind != Kind::Double && kind != Kind::Boolean && kind != Kind::Timestamp)
        kept.push_back(k);
    }
    for (size_t r = mid; r < n; ++r) {
      Cell* row = page.cells.get() + r * nf;
      for (size_t k : kept)
        if (row[k].present) row[k].v.bin.off += base;
    }
  }
  return {};
}

void Table_copier::Row_values(size_t i, std::vector<dbw::Value>& out) const {
  if (i >= Row_count()) {
    out.clear();
    return;
  }
  const size_t nf = def_.fields.size();
  out.resize(nf + 1);
  const Cell* row = rows_->row(i);
  for (size_t k = 0; k < nf; ++k) {
    const Field_def& f = def_.fields[k];
    const Cell& c = row[k];
    dbw::Value& v = out[k];
    if (!c.present && f.presence == Presence::Optional) {
      v = std::monostate{};
      continue;
    }
    switch (f.kind) {
      case Kind::Text:
      case Kind::Date:
      case Kind::Time: put_text(v, rows_->text(c)); break;
      case Kind::Integer: v = c.v.i; break;
      case Kind::Double: v = c.v.d; break;
      case Kind::Boolean: v = c.v.b; break;
      case Kind::Timestamp: put_time(v, c.present ? to_timestamp(c.v.t) : Zero_time); break;
      case Kind::Bytes:
        if (auto* b = std::get_if<dbw::Bytes>(&v)) b->data.assign(rows_->bin(c));
        else v = dbw::Bytes{std::string(rows_->bin(c))};
        break;
    }
  }
  out[nf] = pc_.Load_id;
}

std::string Table_copier::Row_json(size_t i) const {
  if (i >= Row_count()) return "";
  std::string out = "{";
  const Cell* row = rows_->row(i);
  bool first = true;
  for (size_t k = 0; k < def_.fields.size(); ++k) {
    const Field_def& f = def_.fields[k];
    const Cell& c = row[k];
    if (f.presence == Presence::Optional && !c.present) continue;
    if (f.presence == Presence::Omit_empty && rows_->text(c).empty()) continue;
    if (!first) out += ',';
    first = false;
    platform::AppendJsonString(out, f.json_key, kHtmlSafe);
    out += ':';
    switch (f.kind) {
      case Kind::Text:
      case Kind::Date:
      case Kind::Time: platform::AppendJsonString(out, rows_->text(c), kHtmlSafe); break;
      case Kind::Integer: out += fmt::format("{}", c.v.i); break;
      case Kind::Double: Append_json_double(out, c.v.d); break;
      case Kind::Boolean: out += c.v.b ? "true" : "false"; break;
      case Kind::Timestamp:
        out += '"';
        platform::AppendRfc3339(out, c.present ? to_timestamp(c.v.t) : Zero_time);
        out += '"';
        break;
      case Kind::Bytes:
        out += '"';
        platform::AppendBase64(out, rows_->bin(c));
        out += '"';
        break;
    }
  }
  out += '}';
  return out;
}

Error Table_copier::may_copy() const {
  auto misuse = [&](std::string_view why) {
    return Error::New(fmt::format("{}s Copy_using_pgx called out of order: {}", def_.record_name, why));
  };
  switch (step_) {
    case Step::nothing_loaded: return misuse("no page loaded yet (Load_rows comes first)");
    case Step::load_failed: return misuse("the last Load_rows failed");
    case Step::copied: return misuse("this page was copied already");
    case Step::closed: return misuse("the copier is closed");
    case Step::loaded: break;
  }
  if (Row_count() > 0 && pc_.Load_id == 0) return misuse("Load_id is not set");
  return {};
}

platform::Result<int64_t> Table_copier::Copy_using_pgx(const copier::Context& ctx) {
  if (Error e = may_copy()) return platform::Fail(e);
  size_t n = Row_count();
  if (n == 0) {
    step_ = Step::copied;
    return 0;
  }
  Page_source src(*this, *rows_, pc_.Load_id);
  auto copied = pc_.Db->CopyFrom(ctx, pc_.Schema_table, pc_.Column_names, src);
  // A failed COPY wrote nothing: the page may be copied (or inserted row by row) again.
  if (copied) step_ = Step::copied;
  return copied;
}

copier::Copy_result Table_copier::Copy_using_pgx_fallback_insert_each(const copier::Context& ctx) {
  // Misuse is not a failed COPY: nothing is inserted row by row either.
  if (Error e = may_copy()) return {0, {e}};
  auto copied = Copy_using_pgx(ctx);
  if (copied) return {*copied, {}};
  copier::Copy_result res;
  res.errs.push_back(platform::Errorf(fmt::format("failed {}s Copy_using_pgx: %w", def_.record_name), copied.error()));
  // From here rows are written one by one: copying the page again would repeat them.
  step_ = Step::copied;
  dbw::Args args;
  const size_t n = Row_count();
  for (size_t i = 0; i < n; ++i) {
    if (ctx.Done()) {
      res.errs.push_back(ctx.Err());
      return res;
    }
    Row_values(i, args);
    auto inserted = pc_.Db->Exec_count(ctx, pc_.Insert_sql, args);
    if (inserted) {
      res.rows_queued += *inserted;
      continue;
    }
    std::string json = Row_json(i);
    std::string source_uid(rows_->text(rows_->row(i)[0]));
    if (Error herr = pc_.Handle_row_error(ctx, inserted.error(), source_uid, json))
      res.errs.push_back(platform::Errorf(fmt::format("{} Handle_row_error failed: %w, source_uid: {}, j_row_data: {}",
                                                      def_.db_table_name, source_uid, json),
                                          herr));
    res.errs.push_back(
        platform::Errorf(fmt::format("failed to insert row into q.bc_{}: %w", def_.db_table_name), inserted.error()));
  }
  return res;
}

}  // namespace bc
