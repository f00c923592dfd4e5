// A scripted DBW that records what the copiers send it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dbw/dbw.h"
#include "platform/pg/codec.h"

namespace copier_test {

using platform::Error;

struct Fake_db : dbw::DBW {
  Error copy_error;                  // CopyFrom fails with this when set
  std::set<size_t> failing_inserts;  // Exec_count call numbers (0-based) that fail
  Error row_error_failure;           // Exec (the row-error record) fails with this when set
  std::function<void(size_t)> before_insert;
  // Column types offered to a source that writes binary rows itself; when it
  // accepts them, each row is kept in both its binary form and the generic
  // encoder's form of its Values.
  std::vector<unsigned> binary_types;

  int copy_calls = 0;
  std::vector<std::string> copy_table, copy_columns;
  std::vector<std::vector<dbw::Value>> copied;
  std::vector<std::pair<std::string, dbw::Args>> inserts, execs;
  bool binary_used = false;
  std::vector<std::string> binary_rows, generic_rows;

  void Close() override {}
  dbw::Result<int64_t> CopyFrom(const platform::Context&, const std::vector<std::string>& table,
                                const std::vector<std::string>& columns, dbw::CopyFromSource& src) override {
    ++copy_calls;
    copy_table = table;
    copy_columns = columns;
    std::vector<dbw::Value> row;
    binary_used = !binary_types.empty() && src.WritesBinaryRows(binary_types);
    while (src.Next()) {
      if (binary_used) {
        std::string b, g;
        if (Error e = src.BinaryRow(b)) return platform::Fail(e);
        binary_rows.push_back(b);
        if (Error e = src.Values(row)) return platform::Fail(e);
        if (Error e = platform::pg::CopyEncoder(binary_types).Row(g, row)) return platform::Fail(e);
        generic_rows.push_back(g);
      }
      if (Error e = src.Values(row)) return platform::Fail(e);
      copied.push_back(row);
    }
    if (copy_error) {
      copied.clear();
      return platform::Fail(copy_error);
    }
    return static_cast<int64_t>(copied.size());
  }
  Error Exec(const platform::Context&, const std::string& sql, const dbw::Args& args) override {
    execs.emplace_back(sql, args);
    return row_error_failure;
  }
  dbw::Result<int64_t> Exec_count(const platform::Context&, const std::string& sql, const dbw::Args& args) override {
    size_t n = inserts.size();
    if (before_insert) before_insert(n);
    inserts.emplace_back(sql, args);
    if (failing_inserts.count(n)) return platform::Fail(Error::New("insert " + std::to_string(n) + " rejected"));
    return 1;
  }
  Error Exec_fresh_ctx(const std::string&, const dbw::Args&) override { return {}; }
  std::pair<std::unique_ptr<dbw::Rows>, Error> Query(const platform::Context&, const std::string&,
                                                     const dbw::Args&) override {
    return {nullptr, Error::New("not scripted")};
  }
  std::unique_ptr<dbw::Row> QueryRow(const platform::Context&, const std::string&, const dbw::Args&) override {
    return nullptr;
  }
};

}  // namespace copier_test
