/*
 * Generates the rows of every catalogue table from a seed and changes them tick by tick, without
 * storing field values: a row keeps its key, version and times, and Render_row hashes these into
 * JSON on demand. Tables are built on first use, and ensure replays the recorded ticks on them, so
 * the same seed and fractions give the same rows whenever a table is first read. clock_mu_ guards
 * the tick count and fractions and is taken before a table's own mu. Select hands out copies of
 * rows, which are then rendered without the table's lock.
 */
#include "tools/sim/model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "platform/base64.h"
#include "platform/json.h"
#include "platform/time.h"
#include "sync/bc/catalogue.h"

namespace sim {

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kInitialStartMs = 1'640'995'200'000;  // 2022-01-01
// The 730 days end at 2024-01-01. build_locked adds less than 30 days to get the modification
// time, so initial rows stay well before kTickStartMs.
constexpr int64_t kInitialSpanMs = 730 * kDayMs;
constexpr int64_t kTickStartMs = 1'735'689'600'000;       // 2025-01-01: every tick is later than any initial row
constexpr int64_t kValueTimeStartMs = 1'577'836'800'000;  // 2020-01-01, for generated date and time fields
// These 2190 days, counted from 2020-01-01, make 2025-12-30 the last day that can be generated.
constexpr int64_t kValueTimeSpanMs = 6 * 365 * kDayMs;

// v must be below 100, since a larger value gives a first character past '9'. put3 has the same
// limit at 1000.
inline void put2(std::string& out, unsigned v) {
  out += char('0' + v / 10);
  out += char('0' + v % 10);
}
inline void put3(std::string& out, unsigned v) {
  out += char('0' + v / 100);
  out += char('0' + v / 10 % 10);
  out += char('0' + v % 10);
}
inline void put_int(std::string& out, int64_t v) {
  // The longest 64-bit number takes 20 characters with its sign, so to_chars cannot run out of
  // room and ec needs no check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}
inline void put_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void append_date(std::string& out, int64_t ms) {
  // Rounds down for times before 1970 as well: -1 ms gives day -1, which is 1969-12-31, where
  // plain division would give day 0.
  int64_t days = ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
  const platform::CivilDate c = platform::CivilFromDays(days);
  put2(out, unsigned(c.year / 100));
  put2(out, unsigned(c.year % 100));
  out += '-';
  put2(out, c.month);
  out += '-';
  put2(out, c.day);
}

void append_clock(std::string& out, int64_t ms_of_day, bool with_ms) {
  put2(out, unsigned(ms_of_day / 3'600'000));
  out += ':';
  put2(out, unsigned(ms_of_day / 60'000 % 60));
  out += ':';
  put2(out, unsigned(ms_of_day / 1000 % 60));
  // A whole second has no fraction at all; otherwise it has three digits, so 50 ms is written as
  // ".050".
  if (with_ms && ms_of_day % 1000) {
    out += '.';
    put3(out, unsigned(ms_of_day % 1000));
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest digits * 4 bits of v, highest digit first; bits above those are ignored.
void append_hex(std::string& out, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 15];
}

// hi fills the first three groups and lo the last two, so different pairs give different texts. No
// version or variant bits are set, and two zeros give the blank GUID.
void append_guid(std::string& out, uint64_t hi, uint64_t lo) {
  append_hex(out, hi >> 32, 8);
  out += '-';
  append_hex(out, (hi >> 16) & 0xffff, 4);
  out += '-';
  append_hex(out, hi & 0xffff, 4);
  out += '-';
  append_hex(out, lo >> 48, 4);
  out += '-';
  append_hex(out, lo & 0xffffffffffffull, 12);
}

// Texts as Business Central sends them: plain words and codes, non-ASCII,
// characters the API encodes as _xHHHH_, and JSON escapes.
constexpr std::string_view kWords[] = {"Adatum Corporation",
                                       "Trey Research",
                                       "School of Fine Art",
                                       "Alpine Ski House",
                                       "Relecloud",
                                       "Coho Winery",
                                       "Fabrikam, Inc.",
                                       "Contoso Ltd.",
                                       "Northwind Traders",
                                       "Tailspin Toys",
                                       "Wide World Importers",
                                       "Litware, Inc.",
                                       "PCS",
                                       "EUR",
                                       "USD",
                                       "GBP",
                                       "BLUE",
                                       "RED",
                                       "MAIN",
                                       "EAST",
                                       "WEST",
                                       "SALES",
                                       "PURCHASES",
                                       "DOMESTIC",
                                       "EXPORT",
                                       "EU",
                                       "STANDARD",
                                       "VAT25",
                                       "NO VAT",
                                       "CASH",
                                       "14 DAYS",
                                       "1M(8D)",
                                       "GENERAL",
                                       "FIN",
                                       "Open",
                                       "Released",
                                       "Posted",
                                       "Pending Approval",
                                       "Invoice",
                                       "Credit Memo",
                                       "Order",
                                       "Blanket Order",
                                       "Quote",
                                       "Return Order"};
constexpr std::string_view kNonAscii[] = {"M\u00fcller GmbH",
                                          "Caf\u00e9 \u0141\u00f3d\u017a",
                                          "\u00d8stergade 12",
                                          "\u6771\u4eac\u652f\u5e97",
                                          "\u03a9mega \u0391\u0392\u0393",
                                          "na\u00efve \u2014 r\u00e9sum\u00e9",
                                          "Stra\u00dfe \u2116 5",
                                          "emoji \U0001F642 ok",
                                          "\u00dcr\u00fcn \u00c7e\u015fidi",
                                          "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac"};
// Beside well-formed codes stand borderline ones: a code cut short (_x002), one with a capital X,
// a NUL, half of a surrogate pair (_xD800_), and an encoded underscore.
constexpr std::string_view kEncoded[] = {"_x0041_BC",         "Line_x000A_Two", "A_x0020_B",  "R_x00E9_sum_x00E9_",
                                         "Tab_x0009_Sep",     "_x0000_",        "100_x0025_", "x_x005F_y",
                                         "_x00fc_ber_x00DF_", "_xD800_lone",    "_x002",      "_X0041_"};
// "A\0B" needs its explicit length, or the view would end at the NUL. The "\x01" stands apart from
// "ctl" because c is a hex digit and would be read as part of the escape.
constexpr std::string_view kEscaped[] = {"He said \"hi\"",
                                         "C:\\temp\\file.txt",
                                         "tab\there",
                                         "line1\r\nline2",
                                         std::string_view("A\0B", 3),
                                         "<b>&amp;</b>",
                                         "\x01"
                                         "ctl",
                                         "slash/ok"};
constexpr std::string_view kCodePrefix[] = {"CUST-", "VEND-", "ITEM-", "GL-", "DOC", "SO", "PO", "LOC-"};

// Holds each text already quoted and escaped as JSON, so append_text copies bytes instead of
// escaping the same words for every field.
struct Quoted_lists {
  std::vector<std::string> words, non_ascii, encoded, escaped;
  Quoted_lists() {
    auto fill = [](auto& src, std::vector<std::string>& dst) {
      for (std::string_view s : src) {
        std::string q;
        platform::AppendJsonString(q, s);
        dst.push_back(std::move(q));
      }
    };
    fill(kWords, words);
    fill(kNonAscii, non_ascii);
    fill(kEncoded, encoded);
    fill(kEscaped, escaped);
  }
};
const Quoted_lists& quoted() {
  static const Quoted_lists q;
  return q;
}

// h alone picks the form, and key only feeds the code numbers. The low part, h % 100, sets the
// shares: 30% empty, 20% words, 20% codes, 10% non-ASCII, 8% encoded, 6% escaped, 6% long. The
// bits from 8 up choose within a form. With h = 60 and key = 5, r is 60 and x is 0, which gives
// "CUST-10005".
void append_text(std::string& out, uint64_t h, uint64_t key) {
  const auto& q = quoted();
  const uint64_t r = h % 100, x = h >> 8;
  if (r < 30) {
    out += "\"\"";
  } else if (r < 50) {
    out += q.words[x % q.words.size()];
  } else if (r < 70) {
    out += '"';
    out += kCodePrefix[x % std::size(kCodePrefix)];
    char buf[24];
    // Adding 10000 keeps the number at five digits for every key.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, 10000 + key % 90000);
    out.append(buf, p);
    out += '"';
  } else if (r < 80) {
    out += q.non_ascii[x % q.non_ascii.size()];
  } else if (r < 88) {
    out += q.encoded[x % q.encoded.size()];
  } else if (r < 94) {
    out += q.escaped[x % q.escaped.size()];
  } else {
    // A long description.
    out += '"';
    // Aims at 100 to 249 characters; the last word may run past that. The words are copied raw
    // here, not from the quoted lists, so the loop drops quotes and backslashes to keep the JSON
    // valid.
    size_t want = 100 + x % 150, start = out.size();
    uint64_t w = x;
    while (out.size() - start < want) {
      std::string_view word = kWords[w % std::size(kWords)];
      for (char c : word)
        if (c != '"' && c != '\\') out += c;
      out += ' ';
      w = Mix(w);
    }
    out += '"';
  }
}

void append_integer(std::string& out, uint64_t h) {
  // Half the values are below 1000, a tenth are negative, and the last twentieth start at 2^53 + 1
  // and rise in steps of two. Those are all odd, and no odd integer in that range fits a double: x
  // = 1 gives 9007199254740995.
  const uint64_t r = h % 100, x = h >> 8;
  if (r < 50) put_uint(out, x % 1000);
  else if (r < 75) put_uint(out, x % 1'000'000);
  else if (r < 85) put_int(out, -int64_t(1 + x % 100'000));
  else if (r < 95) put_uint(out, x % 9'007'199'254'740'992ull);
  else put_uint(out, 9'007'199'254'740'993ull + 2 * (x % 1'000'000'000));  // beyond 2^53, not a double
}

// Digits are filled from the right and trailing zeros cut: with two digits, 5 gives ".05", 50
// gives ".5" and 0 gives nothing, not even the point. frac must be below 10^digits or its high
// digits are lost, and buf limits digits to 8.
void append_fraction(std::string& out, uint64_t frac, int digits) {
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = char('0' + frac % 10);
    frac /= 10;
  }
  while (digits > 0 && buf[digits - 1] == '0') --digits;
  if (digits == 0) return;
  out += '.';
  out.append(buf, size_t(digits));
}

void append_decimal(std::string& out, uint64_t h) {
  const uint64_t r = h % 100, x = h >> 8;
  if (r < 20) {
    out += '0';
  } else if (r < 60) {
    put_uint(out, x % 100'000);
    append_fraction(out, (x >> 20) % 100, 2);
  } else if (r < 75) {
    out += '-';
    // Starting at 1 keeps "-0" out of the output.
    put_uint(out, 1 + x % 10'000);
    append_fraction(out, (x >> 20) % 100, 2);
  } else if (r < 85) {
    put_uint(out, x % 1000);
    append_fraction(out, (x >> 20) % 100'000, 5);
  } else if (r < 92) {
    put_uint(out, x % 10'000'000);
  } else if (r < 97) {
    // More digits than a double holds: the text must travel unchanged.
    put_uint(out, 100'000'000'000 + x % 900'000'000'000);
    out += '.';
    // f lies between 10000 and 99999, so it is always five digits and needs no padding. With the
    // twelve digits before the point that makes 17 significant digits, while a double is sure to
    // keep only 15.
    uint64_t f = 10'000 + (x >> 30) % 90'000;
    put_uint(out, f);
  } else {
    out += "0.0000";
    put_uint(out, 1 + x % 9);
  }
}

// Three in ten are the year 1 value with which Business Central marks a blank date;
// append_value_date does the same.
void append_value_time(std::string& out, uint64_t h) {
  if (h % 10 < 3) {
    out += "\"0001-01-01T00:00:00Z\"";
    return;
  }
  out += '"';
  Append_time_ms(out, kValueTimeStartMs + int64_t((h >> 8) % uint64_t(kValueTimeSpanMs)));
  out += '"';
}

void append_value_date(std::string& out, uint64_t h) {
  if (h % 10 < 3) {
    out += "\"0001-01-01\"";
    return;
  }
  out += '"';
  append_date(out, kValueTimeStartMs + int64_t((h >> 8) % uint64_t(kValueTimeSpanMs)));
  out += '"';
}

void append_value_clock(std::string& out, uint64_t h) {
  if (h % 10 < 3) {
    out += "\"00:00:00\"";
    return;
  }
  out += '"';
  uint64_t ms = (h >> 8) % uint64_t(kDayMs);
  // Remainders 3 to 5 are cut to whole seconds, so both clock forms, with and without a fraction,
  // are common.
  if (h % 10 < 6) ms -= ms % 1000;
  append_clock(out, int64_t(ms), true);
  out += '"';
}

void append_bytes(std::string& out, uint64_t h) {
  if (h % 10 < 4) {
    out += "\"\"";
    return;
  }
  char raw[48];
  // Gives 3 to 47 bytes, which fits raw. The varying length brings out Base64 with no, one and two
  // padding characters.
  size_t n = 3 + (h >> 8) % 45;
  uint64_t w = h;
  for (size_t i = 0; i < n; ++i) {
    // A fresh 64-bit word is drawn for each eight bytes, and byte i takes bits from i % 8 * 8:
    // byte 9 is the second byte of the second word.
    if (i % 8 == 0) w = Mix(w);
    raw[i] = char(w >> (i % 8 * 8));
  }
  out += '"';
  platform::AppendBase64(out, std::string_view(raw, n));
  out += '"';
}

// The role of a field in the generated rows.
enum Role : uint8_t { R_value, R_system_id, R_created_at, R_created_by, R_modified_at, R_modified_by, R_etag };

// Roles go by the database column, not the JSON key. Anything not listed counts as an own field
// and must lie in the single block that metas checks.
Role role_of(const bc::Field_def& f) {
  if (f.column == "source_uid") return R_system_id;
  if (f.column == "created_at") return R_created_at;
  if (f.column == "created_by_uid") return R_created_by;
  if (f.column == "modified_at") return R_modified_at;
  if (f.column == "modified_by_uid") return R_modified_by;
  if (f.column == "source_hash") return R_etag;
  return R_value;
}

bool ends_with(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}
bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Own fields are served from pre-rendered pieces: the fields are cut into a
// few groups, each group rendered in kVariants ways once; a row is its
// system fields around one variant per group. With 8 groups rows are still
// practically all different, and a page costs little more than copying bytes.
constexpr size_t kGroups = 8;
// With eight full groups, 64 variants each allow 2^48 combinations. The price is memory: every own
// field of a rendered table is kept 64 times.
constexpr size_t kVariants = 64;

// The piece for group g and variant v is parts[g * kVariants + v]. The vector is filled once under
// the flag and only read after that.
struct Variant_pool {
  std::once_flag once;
  size_t groups = 0;
  std::vector<std::string> parts;  // groups * kVariants, each ",\"key\":value..." for its fields
};

// Facts about one table for one seed; prefixes and roles run parallel to the table's fields, and
// own_end is one past the last own field. The pool sits behind a pointer because a once_flag
// cannot be moved, while Table_meta is moved into a vector, and so that a const Table_meta can
// still fill it on demand.
struct Table_meta {
  uint64_t salt = 0;
  std::vector<std::string> prefixes;  // ,"key":
  std::vector<Role> roles;
  size_t own_begin = 0, own_end = 0;  // the own fields, contiguous
  std::unique_ptr<Variant_pool> pool = std::make_unique<Variant_pool>();
};

namespace {

// Text fields that hold a GUID in Business Central (ids of other records).
bool holds_guid(const bc::Field_def& f) {
  std::string_view k = f.json_key;
  // customer_id counts as a GUID; user_id, record_id, applies_to_id and anything ending in
  // transaction_id keep ordinary text although they share the suffix.
  return f.kind == bc::Kind::Text && k.ends_with("_id") && k != "user_id" && k != "record_id" && k != "applies_to_id" &&
         !k.ends_with("transaction_id");
}

void append_guid_text(std::string& out, uint64_t h) {
  out += '"';
  if (h % 10 < 2) append_guid(out, 0, 0);  // the blank GUID
  else append_guid(out, Mix(h), Mix(h ^ 0x6a09e667f3bcc909ull));
  out += '"';
}

// Only text uses key. The prefix with the field name has already been written, so a kind without a
// case here would leave a name with no value and break the JSON.
void append_value(std::string& out, bc::Kind kind, uint64_t h, uint64_t key) {
  switch (kind) {
    case bc::Kind::Text: append_text(out, h, key); break;
    case bc::Kind::Integer: append_integer(out, h); break;
    case bc::Kind::Double: append_decimal(out, h); break;
    case bc::Kind::Boolean: out += (h & 1) ? "true" : "false"; break;
    case bc::Kind::Timestamp: append_value_time(out, h); break;
    case bc::Kind::Date: append_value_date(out, h); break;
    case bc::Kind::Time: append_value_clock(out, h); break;
    case bc::Kind::Bytes: append_bytes(out, h); break;
  }
}

// Renders the pieces when a table's first row is written. call_once makes other threads wait for
// the finished pool, so the result can then be read without a lock.
const Variant_pool& pool_of(const Table_meta& m, const bc::Table_def& d) {
  std::call_once(m.pool->once, [&] {
    auto& p = *m.pool;
    size_t own = m.own_end - m.own_begin;
    p.groups = std::min(kGroups, own);
    p.parts.resize(p.groups * kVariants);
    for (size_t g = 0; g < p.groups; ++g) {
      // Splits the own fields into contiguous runs of nearly equal size. With 10 fields and 8
      // groups, group 3 covers offsets 3 and 4 while group 0 has just offset 0. As groups never
      // exceeds own, no run is empty.
      size_t b = m.own_begin + own * g / p.groups, e = m.own_begin + own * (g + 1) / p.groups;
      for (size_t v = 0; v < kVariants; ++v) {
        std::string& part = p.parts[g * kVariants + v];
        for (size_t i = b; i < e; ++i) {
          part += m.prefixes[i];
          // The hash takes in the salt, the variant and the field index but no row, since a piece
          // is shared by many rows. For the same reason append_value gets a number made from v and
          // g in place of a row key.
          uint64_t h = Mix(m.salt ^ Mix(0x5eed0000 + g * kVariants + v) ^ (uint64_t(i) * 0x9e3779b97f4a7c15ull));
          if (holds_guid(d.fields[i])) append_guid_text(part, h);
          else append_value(part, d.fields[i].kind, h, v * 7919 + g * 131);
        }
      }
    }
  });
  return *m.pool;
}

}  // namespace

// The day is rounded down as in append_date, which keeps the rest between 0 and kDayMs - 1. For
// example, 1640995200000 gives "2022-01-01T00:00:00Z".
void Append_time_ms(std::string& out, int64_t ms) {
  int64_t days = ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
  append_date(out, ms);
  out += 'T';
  append_clock(out, ms - days * kDayMs, true);
  out += 'Z';
}

// Per-table constants, built once for the whole catalogue.
static const std::vector<Table_meta>& metas(uint64_t seed) {
  // Entries are never removed and each vector has its own allocation, so the pointer a Model keeps
  // in metas_ stays valid as other seeds are added. Models with equal seeds share the pools too.
  // The lock is held through the build, so each seed is built once.
  static std::mutex mu;
  static std::map<uint64_t, std::unique_ptr<std::vector<Table_meta>>> by_seed;
  std::lock_guard lk(mu);
  auto& slot = by_seed[seed];
  if (!slot) {
    auto v = std::make_unique<std::vector<Table_meta>>();
    for (const bc::Table_def* d : bc::Catalogue()) {
      Table_meta m;
      m.salt = Mix(seed ^ Mix(uint64_t(d->sink_table_id)));
      for (const auto& f : d->fields) {
        // The leading comma is right for every field because Render_row always writes the entity
        // tag first.
        m.prefixes.push_back(",\"" + std::string(f.json_key) + "\":");
        m.roles.push_back(role_of(f));
      }
      // The catalogue puts the own fields between source_uid and the common ones.
      m.own_begin = m.roles.size();
      m.own_end = 0;
      // Finds the first and last own field: for roles tag, id, value, value, created it gives
      // begin 2 and end 4.
      for (size_t i = 0; i < m.roles.size(); ++i)
        if (m.roles[i] == R_value) {
          m.own_begin = std::min(m.own_begin, i);
          m.own_end = i + 1;
        }
      if (m.own_end == 0) m.own_begin = 0;
      // Render_row replaces this whole range with pool pieces, so an id or time field inside it
      // would come out as a random value. The check stops that when the catalogue is loaded.
      for (size_t i = m.own_begin; i < m.own_end; ++i)
        if (m.roles[i] != R_value)
          throw std::logic_error("sim: own fields of " + std::string(d->db_table_name) + " are not contiguous");
      v->push_back(std::move(m));
    }
    slot = std::move(v);
  }
  return *slot;
}

Model::Model(Model_options o) : opt_(std::move(o)) {
  size_t n = bc::Catalogue().size();
  tables_.reserve(n);
  for (size_t i = 0; i < n; ++i) tables_.push_back(std::make_unique<Table_state>());
  auto cat = bc::Catalogue();
  for (size_t i = 0; i < cat.size(); ++i) {
    // Both names lead to the same index. emplace keeps the first entry if a name occurs twice.
    by_name_.emplace(cat[i]->api_name, int(i));
    by_name_.emplace(cat[i]->db_table_name, int(i));
  }
  // Must come after by_name_ is filled. If the table is absent this is -1, which equals no table
  // index, so its special cases simply never apply.
  object_profile_ = Find("object_profile");
  metas_ = &metas(opt_.seed);
}

size_t Model::Table_count() const { return tables_.size(); }
const bc::Table_def& Model::Def(int table) const { return *bc::Catalogue()[size_t(table)]; }

int Model::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? -1 : it->second;
}

// The first match decides: an explicit row count, by API name and then database name, beats
// everything, even for object_profile. Next come the fixed size of object_profile, the flat
// setting, and the guesses from the table's name.
int64_t Model::Initial_rows(int table) const {
  const auto& d = Def(table);
  if (auto it = opt_.table_rows.find(d.api_name); it != opt_.table_rows.end()) return it->second;
  if (auto it = opt_.table_rows.find(d.db_table_name); it != opt_.table_rows.end()) return it->second;
  if (table == object_profile_) return int64_t(tables_.size());
  const int64_t n = opt_.rows;
  if (opt_.distribution == Distribution::Flat) return n;
  std::string_view name = d.db_table_name;
  // A few ledgers hold most of a company's rows; lines follow; masters and
  // documents are fewer; setups hold one row; most other tables hold a handful or none.
  if (has(name, "ledger") || has(name, "ledg_") || ends_with(name, "value_entry") || name == "gl_entry" ||
      name == "vat_entry" || name == "dimension_set_entry" || name == "change_log_entry")
    return n;
  // The order of these tests matters, as ledger entries also end in "_entry" and must be caught
  // above. With n = 200 this gives 50 rows; with n = 3 it gives 1, so small settings do not empty
  // the table.
  if (ends_with(name, "_entry") || ends_with(name, "_line") || has(name, "_line_"))
    return std::max<int64_t>(n / 4, n ? 1 : 0);
  if (ends_with(name, "_header") || ends_with(name, "_hdr") || name == "customer" || name == "vendor" ||
      name == "item" || name == "contact" || name == "gl_account" || name == "dimension_value" ||
      name == "fixed_asset" || name == "resource" || name == "bank_account")
    return std::max<int64_t>(n / 20, n ? 1 : 0);
  if (ends_with(name, "_setup") || ends_with(name, "_cue") || has(name, "_setup_")) return n ? 1 : 0;
  // The seed is left out on purpose of this hash's input, so row counts are the same for every
  // seed. With n = 200, three in ten of these tables are empty and the rest get 0 to 5 rows.
  uint64_t h = Mix(uint64_t(d.sink_table_id) * 0x9e37ull);
  if (h % 100 < 30) return 0;
  return int64_t((h >> 8) % uint64_t(std::max<int64_t>(n / 40, 1) + 1));
}

uint64_t Model::Ticks() const {
  std::lock_guard lk(clock_mu_);
  return ticks_;
}

// The caller must hold st.mu exclusively. Rows come out sorted by key, which Select depends on,
// and always as of tick 0; ticks are replayed on top.
void Model::build_locked(int table, Table_state& st) {
  const auto& meta = (*metas_)[size_t(table)];
  int64_t n = std::max<int64_t>(Initial_rows(table), 0);
  st.rows.resize(size_t(n));
  // Each row gets its own slot of the two years: 200 rows give slots of 3.65 days. The creation
  // time falls inside the slot, so it rises with the key; the modification time, up to 30 days
  // later, need not.
  int64_t step = n ? std::max<int64_t>(kInitialSpanMs / n, 1) : 1;
  for (int64_t k = 0; k < n; ++k) {
    Row& r = st.rows[size_t(k)];
    r.key = uint64_t(k);
    r.version = 0;
    r.created_ms = kInitialStartMs + k * step + int64_t(Mix(meta.salt ^ uint64_t(k) ^ 0xc0ffee) % uint64_t(step));
    r.modified_ms = r.created_ms + int64_t(Mix(meta.salt + uint64_t(k) * 7919) % uint64_t(30 * kDayMs));
  }
  st.next_key = uint64_t(n);
  st.applied_tick = 0;
  st.built = true;
}

void Model::ensure(int table) {
  auto& st = *tables_[size_t(table)];
  // Mutate holds clock_mu_ for its whole pass, so the tick cannot move under a replay.
  std::lock_guard clk(clock_mu_);
  {
    std::shared_lock lk(st.mu);
    // The usual case needs only the shared lock, so readers of a current table do not wait for one
    // another there.
    if (st.built && st.applied_tick == ticks_) return;
  }
  std::unique_lock lk(st.mu);
  if (!st.built) build_locked(table, st);
  while (st.applied_tick < ticks_) {
    // Ticks count from 1 and fractions from 0, so tick t finds its fraction at t - 1. No change
    // list is wanted in a replay.
    uint64_t t = st.applied_tick + 1;
    apply_tick(table, st, t, tick_fractions_[t - 1], nullptr);
  }
}

// The caller holds st.mu exclusively and applies ticks in order, each once. All draws come from
// the salt and the tick number, so a late replay matches a live run. Adding, dropping or
// reordering a call to next changes every later draw, and change must not influence any of them.
void Model::apply_tick(int table, Table_state& st, uint64_t tick, double fraction, Table_change* change) {
  // Set before the early returns: a tick that changes nothing still counts as applied, or the loop
  // in ensure would never end.
  st.applied_tick = tick;
  if (table == object_profile_) return;  // one row per catalogue table, always
  const auto& meta = (*metas_)[size_t(table)];
  uint64_t rng = Mix(meta.salt ^ Mix(tick * 0x2545F4914F6CDD1Dull));
  auto next = [&] { return rng = Mix(rng); };
  auto unit = [&] { return double(next() >> 11) / double(1ull << 53); };

  const size_t n = st.rows.size();
  // With 50 rows and a fraction of 0.05 this is 2.5, so the count is 2 or 3 with equal chance. An
  // empty table uses the bare fraction, which lets it gain a row now and then.
  double expect = n ? double(n) * fraction : fraction;
  size_t count = size_t(std::floor(expect));
  if (unit() < expect - std::floor(expect)) ++count;
  if (count == 0) return;
  // Half are updates, a fifth deletions and the rest insertions: a count of 10 splits into 5, 2
  // and 3. Rounding favours updates, so a count of 1 is one update.
  size_t upd = n ? size_t(std::lround(double(count) * 0.5)) : 0;
  size_t del = n ? size_t(std::lround(double(count) * 0.2)) : 0;
  // Reached with large fractions. Ten rows at a fraction of 2 give 10 updates and 4 deletions; the
  // deletions drop to 0 and 10 rows are inserted.
  if (upd + del > n) {
    upd = std::min(upd, n);
    del = n - upd;
  }
  size_t ins = count > upd + del ? count - upd - del : 0;

  // Distinct rows to touch, in drawing order.
  std::vector<size_t> picks;
  picks.reserve(upd + del);
  // Above half the table, a partial shuffle picks rows without repeats in a fixed number of steps.
  // Below that, drawing again on a repeat is cheap, since at least half the rows are still free at
  // each draw, and no index list of the whole table is needed.
  if (upd + del > n / 2) {
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    for (size_t i = 0; i < upd + del; ++i) {
      size_t j = i + size_t(next() % (n - i));
      std::swap(idx[i], idx[j]);
      picks.push_back(idx[i]);
    }
  } else {
    std::unordered_set<size_t> seen;
    while (picks.size() < upd + del) {
      size_t i = size_t(next() % n);
      if (seen.insert(i).second) picks.push_back(i);
    }
  }

  // Each tick has a day of its own, with tick 1 on 2025-01-01.
  const int64_t base = kTickStartMs + int64_t(tick - 1) * kDayMs;
  const size_t changes = upd + ins;
  size_t j = 0;
  auto when = [&] {
    // Spreads the changes evenly over the day, updates first and then insertions. The offset stays
    // below 86,399,000 + 997 ms, less than a full day, so the times of one tick never reach those
    // of the next.
    return base + int64_t(uint64_t(j++) * uint64_t(kDayMs - 1000) / std::max<size_t>(changes, 1)) +
           int64_t(next() % 997);
  };
  std::string id;
  auto sid = [&](uint64_t key) {
    id.clear();
    Append_system_id(id, table, key);
    return id;
  };
  for (size_t i = 0; i < upd; ++i) {
    Row& r = st.rows[picks[i]];
    r.version++;
    r.modified_ms = when();
    if (change) change->updated.push_back(sid(r.key));
  }
  for (size_t i = upd; i < upd + del; ++i) {
    Row& r = st.rows[picks[i]];
    if (change) change->deleted.push_back(sid(r.key));
    // Only marks the row, because picks holds positions that an immediate erase would shift. No
    // real row has the time -1. The single sweep below keeps the remaining rows in key order.
    r.modified_ms = -1;
  }
  if (del) std::erase_if(st.rows, [](const Row& r) { return r.modified_ms == -1; });
  for (size_t i = 0; i < ins; ++i) {
    Row r;
    // Keys only grow and are not reused after a deletion, so appending keeps the rows sorted and a
    // new row never takes over an old id.
    r.key = st.next_key++;
    r.created_ms = r.modified_ms = when();
    st.rows.push_back(r);
    if (change) change->inserted.push_back(sid(r.key));
  }
}

Tick_result Model::Mutate(double fraction) {
  if (fraction < 0) fraction = opt_.mutate_fraction;
  std::lock_guard clk(clock_mu_);
  // The count and the list grow together under clock_mu_, so every tick has its fraction. The
  // value stored is the one after the default was filled in, which a replay needs.
  const uint64_t tick = ++ticks_;
  tick_fractions_.push_back(fraction);
  Tick_result res;
  res.tick = tick;
  for (size_t t = 0; t < tables_.size(); ++t) {
    auto& st = *tables_[t];
    std::unique_lock lk(st.mu);
    if (!st.built) build_locked(int(t), st);
    // Brings a table that has fallen behind up to the tick before this one without reporting it,
    // so that ch holds the changes of this tick alone.
    while (st.applied_tick + 1 < tick)
      apply_tick(int(t), st, st.applied_tick + 1, tick_fractions_[st.applied_tick], nullptr);
    Table_change ch;
    ch.api_name = std::string(Def(int(t)).api_name);
    apply_tick(int(t), st, tick, fraction, &ch);
    if (!ch.inserted.empty() || !ch.updated.empty() || !ch.deleted.empty()) res.tables.push_back(std::move(ch));
  }
  return res;
}

void Model::Reset() {
  std::lock_guard clk(clock_mu_);
  ticks_ = 0;
  tick_fractions_.clear();
  for (auto& st : tables_) {
    // Takes each table back to unbuilt; the next read creates the same initial rows again, as seed
    // and options are unchanged.
    std::unique_lock lk(st->mu);
    st->built = false;
    st->rows.clear();
    st->rows.shrink_to_fit();
    st->applied_tick = 0;
    st->next_key = 0;
  }
}

std::vector<Row> Model::Select(int table, int64_t after_key, std::optional<int64_t> modified_after_ns, size_t limit,
                               bool& more) {
  ensure(table);
  auto& st = *tables_[size_t(table)];
  std::shared_lock lk(st.mu);
  std::vector<Row> out;
  more = false;
  auto it = st.rows.begin();
  // A negative key starts at the first row. Otherwise the search finds the first key above it, so
  // paging goes on correctly even if the row with that key has since been deleted.
  if (after_key >= 0)
    it = std::upper_bound(st.rows.begin(), st.rows.end(), uint64_t(after_key),
                          [](uint64_t k, const Row& r) { return k < r.key; });
  for (; it != st.rows.end(); ++it) {
    // The comparison is strict and made in nanoseconds: a row modified exactly at the given time
    // is left out.
    if (modified_after_ns && !(it->modified_ms * 1'000'000 > *modified_after_ns)) continue;
    // The limit is tested only once a further matching row turns up. With a limit of 2, two
    // matches give more = false and three give more = true, so no empty last page is promised.
    if (out.size() == limit) {
      more = true;
      break;
    }
    out.push_back(*it);
  }
  return out;
}

size_t Model::Row_count(int table) {
  ensure(table);
  auto& st = *tables_[size_t(table)];
  std::shared_lock lk(st.mu);
  return st.rows.size();
}

// Before the first tick a table holds its initial rows; the first tick builds
// every table, so from then on the built size is the count.
int64_t Model::current_rows(int table) const {
  // Does not call ensure, so rendering object_profile does not build the whole catalogue. It takes
  // the table's lock, and object_profile counts itself too, so a caller of Render_row must not
  // hold a table's lock.
  auto& st = *tables_[size_t(table)];
  std::shared_lock lk(st.mu);
  return st.built ? int64_t(st.rows.size()) : std::max<int64_t>(Initial_rows(table), 0);
}

void Model::Append_system_id(std::string& out, int table, uint64_t key) const {
  uint64_t hi = Mix((*metas_)[size_t(table)].salt ^ key);  // a bijection of the key: ids never collide
  append_guid(out, hi, Mix(hi + 1));
}

// The output follows from the seed, the table and the row's key, version and times, so a row reads
// the same on every request; only the row_count values of object_profile depend on the present
// state.
void Model::Render_row(std::string& out, int table, const Row& r) const {
  const Table_meta& meta = (*metas_)[size_t(table)];
  const auto& d = Def(table);
  const uint64_t row_h = Mix(meta.salt ^ Mix(r.key * 0x100000001b3ull));
  // Zero for a new row, so version 0 adds nothing to the hashes below.
  const uint64_t ver_h = r.version ? Mix(r.version) : 0;

  // The entity tag first, as the API writes it.
  out += "{\"@odata.etag\":\"W/\\\"";
  {
    // The API's tags read '<digits>;<row version>;00;' in Base64.
    std::string n;
    // The remainder keeps the number to at most 19 digits, and its length is written in front:
    // 12345 would give '5;12345;00;'. The version goes into the hash, so an update changes the
    // tag.
    put_uint(n, Mix(row_h ^ ver_h ^ 0xe7a9) % 10'000'000'000'000'000'000ull);
    std::string tag = "'";
    put_uint(tag, n.size());
    tag += ';';
    tag += n;
    tag += ";00;'";
    platform::AppendBase64(out, tag);
  }
  out += "\\\"\"";
  const bool pooled = table != object_profile_ && meta.own_end > meta.own_begin;
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const Role role = meta.roles[i];
    if (role == R_etag) continue;
    if (pooled && i == meta.own_begin) {
      const Variant_pool& pool = pool_of(meta, d);
      for (size_t g = 0; g < pool.groups; ++g) {
        // About a quarter of the groups take new values at each version.
        uint64_t v = (r.version && (Mix(g * 31 + r.version) & 3) == 0) ? ver_h : 0;
        // The piece depends on the row, the group and the current version only. A group not chosen
        // at version 2 shows its version 0 piece, whatever version 1 showed.
        size_t pick = size_t(Mix(row_h ^ (g * 0xd6e8feb86659fd93ull) ^ v) % kVariants);
        out += pool.parts[g * kVariants + pick];
      }
      // Jumps to the last own field, and the loop's increment then moves on to the first field
      // after them.
      i = meta.own_end - 1;
      continue;
    }
    out += meta.prefixes[i];
    // The continue in these cases goes on to the next field; only own fields leave the switch and
    // reach the value code below.
    switch (role) {
      case R_system_id:
        out += '"';
        Append_system_id(out, table, r.key);
        out += '"';
        continue;
      case R_created_at:
      case R_modified_at:
        out += '"';
        Append_time_ms(out, role == R_created_at ? r.created_ms : r.modified_ms);
        out += '"';
        continue;
      case R_created_by:
      case R_modified_by: {
        // One of nine users: eight GUIDs made from the seed alone, and so shared by all tables, or
        // the blank one. The creator ignores the version and stays the same, while the modifier
        // may change with each update.
        uint64_t u = Mix(row_h ^ (role == R_created_by ? 0 : ver_h + 17)) % 9;
        out += '"';
        if (u == 8) append_guid(out, 0, 0);  // the system user
        else append_guid(out, Mix(opt_.seed ^ (u + 1)), Mix(opt_.seed ^ (u + 101)));
        out += '"';
        continue;
      }
      default: break;
    }
    // About a quarter of the fields take a new value at each version.
    uint64_t v = (r.version && (Mix(i * 31 + r.version) & 3) == 0) ? ver_h : 0;
    uint64_t h = Mix(row_h ^ (uint64_t(i) * 0x9e3779b97f4a7c15ull) ^ v);
    if (table == object_profile_) {
      // Row k describes catalogue table k. The remainder matters only if the option for table rows
      // gives this table more rows than there are tables; the targets then repeat.
      const auto& target = *bc::Catalogue()[size_t(r.key % tables_.size())];
      std::string_view col = d.fields[i].column;
      if (col == "table_id") {
        put_int(out, target.sink_table_id);
        continue;
      }
      if (col == "object_name") {
        std::string name;
        bool up = true;
        // Turns sales_header into "Sales Header".
        for (char c : target.db_table_name) {
          if (c == '_') {
            name += ' ';
            up = true;
          } else {
            name += up ? char(std::toupper(static_cast<unsigned char>(c))) : c;
            up = false;
          }
        }
        platform::AppendJsonString(out, name);
        continue;
      }
      if (col == "row_count") {
        put_int(out, current_rows(int(r.key % tables_.size())));
        continue;
      }
      if (col == "error_message") {
        out += "\"\"";
        continue;
      }
    }
    if (holds_guid(d.fields[i])) append_guid_text(out, h);
    else append_value(out, d.fields[i].kind, h, r.key);
  }
  out += '}';
}

}  // namespace sim
