// The shape of one catalogue table: what the generic copier needs to decode,
// stage and serialise its rows. The catalogue's instances are generated.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace bc {

// Value kinds of a field, by Business Central field type.
enum class Kind : uint8_t { Text, Integer, Double, Boolean, Timestamp, Date, Time, Bytes };

// "text", "integer", ... as the catalogue file writes kinds.
constexpr std::string_view Kind_name(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Integer: return "integer";
    case Kind::Double: return "double";
    case Kind::Boolean: return "boolean";
    case Kind::Timestamp: return "timestamp";
    case Kind::Date: return "date";
    case Kind::Time: return "time";
    case Kind::Bytes: return "bytes";
  }
  return "text";
}

// How a field behaves when it has no value.
enum class Presence : uint8_t {
  Optional,    // own field: absent stays NULL and is left out of the row JSON
  Omit_empty,  // common text: empty when missing, left out of the row JSON when empty
  Always,      // common timestamp or hash: zero value when missing, always written
};

struct Field_def {
  std::string_view column;    // staging column
  std::string_view json_key;  // key in the page's rows
  Kind kind;
  Presence presence;
};

struct Table_def {
  std::string_view db_table_name;
  int64_t sink_table_id;
  std::string_view api_name;
  std::string_view record_name;       // `Customer`, `User` for user_1
  std::span<const Field_def> fields;  // source_uid, own fields, the five common ones
  std::string_view insert_sql;        // one parameter per field, then load_id
};

}  // namespace bc
