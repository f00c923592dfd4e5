// Deterministic OData pages of any catalogue table, every field filled.
#pragma once

#include <cstdint>
#include <string>

#include "sync/bc/table_def.h"

namespace bench {

// The same table, row count and seed give the same bytes on every call. With zero rows the value
// array is empty but the page is still valid JSON.
inline std::string Make_page(const bc::Table_def& t, int rows, uint64_t seed = 1) {
  std::string out =
      R"({"@odata.context":"https://api.example/v2.0/$metadata#)" + std::string(t.api_name) + R"(","value":[)";
  uint64_t x = seed;
  // A linear congruential generator modulo 2^64, relying on unsigned wraparound. It advances once
  // per field, even for kinds with a fixed value, so a number depends on its field's position.
  auto next = [&] { return x = x * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int r = 0; r < rows; ++r) {
    out += r ? ",{" : "{";
    bool first = true;
    for (const auto& f : t.fields) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += f.json_key;
      out += "\":";
      // The low bits of such a generator repeat quickly, the lowest one alternating on each call,
      // so 20 of them are dropped.
      uint64_t v = next() >> 20;
      switch (f.kind) {
        case bc::Kind::Text:
          if (f.column == "source_uid")
            out.append("\"")
                .append(std::to_string(100000000 + r))
                .append("-0000-4000-8000-")
                .append(std::to_string(100000000000 + r))
                .append("\"");
          else if (f.column == "source_hash") out += "\"W/\\\"JzE5OzEyMzQ1Njc4OTAxMjM0NTY3ODkwMTsn\\\"\"";
          else out.append("\"TEXT-").append(std::to_string(v % 100000)).append(" value\"");
          break;
        // Ranges from -1000 to 998999, so negative numbers occur too: a remainder of 500 gives
        // -500.
        case bc::Kind::Integer: out += std::to_string(static_cast<int64_t>(v % 1000000) - 1000); break;
        // std::to_string prints six decimals, so a remainder of 1234567 becomes 12345.670000.
        case bc::Kind::Double: out += std::to_string(static_cast<double>(v % 10000000) / 100.0); break;
        case bc::Kind::Boolean: out += v & 1 ? "true" : "false"; break;
        case bc::Kind::Timestamp: out += v & 4 ? "\"2024-05-06T07:08:09.123Z\"" : "\"0001-01-01T00:00:00Z\""; break;
        case bc::Kind::Date: out += "\"2024-05-06\""; break;
        case bc::Kind::Time: out += "\"07:08:09\""; break;
        case bc::Kind::Bytes: out += "\"aGVsbG8gd29ybGQ=\""; break;
      }
    }
    out += '}';
  }
  out += R"(],"@odata.nextLink":"https://api.example/next?$skiptoken=1"})";
  return out;
}

}  // namespace bench
