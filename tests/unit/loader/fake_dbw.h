// A DBW that records every call and answers QueryRow/Query with prepared values.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dbw/dbw.h"

namespace fake {

using dbw::Value;
using platform::Error;

// Stands in for the database in loader tests: its statement methods append a record to `calls`,
// then return a prepared outcome, so a test can check the SQL and arguments sent. QueryRow takes
// its result from the front of `row_answers`, which must be filled before the call, and the code
// under test reads it through Scan and `assign`. Query yields an empty result set, with an error
// if `fail_query` supplies one. Nothing is locked, so use it from one thread.
struct Call {
  std::string op;  // Exec, Exec_count, Exec_fresh_ctx, Query, QueryRow, CopyFrom
  std::string sql;
  dbw::Args args;
  // State of the context at the moment of the call; Exec_fresh_ctx takes no context and records
  // false.
  bool ctx_done = false;
};

// Copies a value into a destination of a compatible kind.
inline Error assign(const Value& v, const dbw::Dest& d) {
  return std::visit(
      [&](auto* p) -> Error {
        using T = std::remove_pointer_t<decltype(p)>;
        if (std::holds_alternative<std::monostate>(v)) {
          // NULL needs a destination with reset(), such as std::optional; a plain integer gets the
          // error instead.
          if constexpr (requires { p->reset(); } && !std::is_same_v<T, std::string>) {
            p->reset();
            return {};
          }
          return Error::New("cannot scan NULL");
        }
        return std::visit(
            [&](const auto& x) -> Error {
              using X = std::decay_t<decltype(x)>;
              // The visitor is instantiated for each pairing of value and destination, so the
              // check must be made at compile time: an impossible assignment would not build.
              if constexpr (std::is_assignable_v<T&, const X&> && !std::is_same_v<X, std::monostate>) {
                *p = x;
                return {};
              } else {
                return Error::New("incompatible fake value");
              }
            },
            v);
      },
      d);
}

class Row : public dbw::Row {
 public:
  Row(std::vector<Value> values, Error err) : values_(std::move(values)), err_(std::move(err)) {}
  Error Scan(const std::vector<dbw::Dest>& dests) override {
    if (err_) return err_;
    // The shorter list ends the copy: destinations beyond the prepared values keep what they held,
    // and no error is given.
    for (size_t i = 0; i < dests.size() && i < values_.size(); ++i)
      if (Error e = assign(values_[i], dests[i])) return e;
    return {};
  }

 private:
  std::vector<Value> values_;
  Error err_;
};

class Rows : public dbw::Rows {
 public:
  explicit Rows(std::vector<std::vector<Value>> rows) : rows_(std::move(rows)) {}
  void Close() override { closed = true; }
  Error Err() const override { return {}; }
  // The index starts at the largest size_t, so the first increment wraps to 0, the first row; with
  // no rows, 0 < 0 ends at once.
  bool Next() override { return ++i_ < rows_.size(); }
  Error Scan(const std::vector<dbw::Dest>& dests) override {
    // Valid only after Next() returned true, since the row index is not checked here.
    for (size_t k = 0; k < dests.size() && k < rows_[i_].size(); ++k)
      if (Error e = assign(rows_[i_][k], dests[k])) return e;
    return {};
  }
  bool closed = false;

 private:
  std::vector<std::vector<Value>> rows_;
  size_t i_ = static_cast<size_t>(-1);
};

class DBW : public dbw::DBW {
 public:
  std::vector<Call> calls;
  std::deque<std::pair<std::vector<Value>, Error>> row_answers;  // for QueryRow, in order
  std::function<Error(const std::string& sql)> fail_query;       // for Query
  Error exec_error;
  bool closed = false;

  void Close() override { closed = true; }
  dbw::Result<int64_t> CopyFrom(const platform::Context& ctx, const std::vector<std::string>&,
                                const std::vector<std::string>&, dbw::CopyFromSource&) override {
    calls.push_back({"CopyFrom", "", {}, ctx.Done()});
    return 0;
  }
  Error Exec(const platform::Context& ctx, const std::string& sql, const dbw::Args& args) override {
    calls.push_back({"Exec", sql, args, ctx.Done()});
    return exec_error;
  }
  dbw::Result<int64_t> Exec_count(const platform::Context& ctx, const std::string& sql,
                                  const dbw::Args& args) override {
    calls.push_back({"Exec_count", sql, args, ctx.Done()});
    return 0;
  }
  Error Exec_fresh_ctx(const std::string& sql, const dbw::Args& args) override {
    calls.push_back({"Exec_fresh_ctx", sql, args, false});
    return exec_error;
  }
  std::pair<std::unique_ptr<dbw::Rows>, Error> Query(const platform::Context& ctx, const std::string& sql,
                                                     const dbw::Args& args) override {
    calls.push_back({"Query", sql, args, ctx.Done()});
    // The call is already recorded, so a failing query still shows up in `calls`. The test for an
    // unset function matters because calling an empty std::function throws.
    Error e = fail_query ? fail_query(sql) : Error();
    return {std::make_unique<Rows>(std::vector<std::vector<Value>>{}), e};
  }
  std::unique_ptr<dbw::Row> QueryRow(const platform::Context& ctx, const std::string& sql,
                                     const dbw::Args& args) override {
    calls.push_back({"QueryRow", sql, args, ctx.Done()});
    // Running out of answers is reported by the row's Scan, not by QueryRow itself.
    if (row_answers.empty()) return std::make_unique<Row>(std::vector<Value>{}, Error::New("no rows in result set"));
    // Plain `auto` copies the pair; a reference would dangle after pop_front.
    auto [values, err] = row_answers.front();
    row_answers.pop_front();
    return std::make_unique<Row>(std::move(values), std::move(err));
  }
};

}  // namespace fake
