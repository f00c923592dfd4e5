// Fault settings: the command-line form and the JSON form of /_sim/faults.
#include <simdjson.h>

#include <charconv>

#include "tools/sim/sim.h"

namespace sim {

namespace {

// Links a kind to its spelling for both directions: set_field looks up by name, Fault_kind_name by
// kind. A kind with no row in kKinds cannot be requested, and its name comes back as "?".
struct Kind_name {
  Fault_kind kind;
  std::string_view name;
};
constexpr Kind_name kKinds[] = {
    {Fault_kind::Status, "status"},
    {Fault_kind::Slow, "slow"},
    {Fault_kind::Hang, "hang"},
    {Fault_kind::Reset, "reset"},
    {Fault_kind::Malformed_json, "malformed_json"},
    {Fault_kind::Not_object, "not_object"},
    {Fault_kind::Missing_value, "missing_value"},
    {Fault_kind::Wrong_type, "wrong_type"},
    {Fault_kind::Empty_first_page, "empty_first_page"},
    {Fault_kind::Foreign_next_link, "foreign_next_link"},
    {Fault_kind::Gzip_cut, "gzip_cut"},
    {Fault_kind::Gzip_corrupt, "gzip_corrupt"},
};

// The whole text must be one number. from_chars stops at the first character it cannot use, so
// "12x" ends short of the end and fails, as do "", "+5" and " 5". On such a failure out may
// already hold 12, so callers must not read it.
bool parse_int(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// One setting of a fault; the same keys serve both forms.
platform::Error set_field(Fault& f, std::string_view key, std::string_view text, std::optional<int64_t> num,
                          std::optional<bool> flag) {
  // A JSON number arrives in num and wins; otherwise the text is parsed, so "status": "503" in
  // JSON works like status=503 on the command line. A JSON boolean leaves both empty and fails
  // here. Both bounds are inclusive.
  auto need_int = [&](int64_t lo, int64_t hi) -> std::optional<int64_t> {
    int64_t v;
    if (num) v = *num;
    else if (!parse_int(text, v)) return std::nullopt;
    if (v < lo || v > hi) return std::nullopt;
    return v;
  };
  auto bad = [&] { return platform::Error::New("fault: bad value for \"" + std::string(key) + "\""); };
  // Names match exactly, case included. A JSON number or boolean leaves text empty, which matches
  // no row and ends in the unknown kind error.
  if (key == "kind") {
    for (const auto& k : kKinds)
      if (k.name == text) {
        f.kind = k.kind;
        return {};
      }
    return platform::Error::New("fault: unknown kind \"" + std::string(text) + "\"");
  }
  if (key == "face") {
    if (text != "bc" && text != "token" && text != "pbi") return bad();
    f.face = std::string(text);
  } else if (key == "target" || key == "table") {
    f.target = std::string(text);
  } else if (key == "host") {
    // Only a bare host with an optional port fits: "localhost:8080" passes, while anything with a
    // path, query, fragment, user part or space is refused.
    if (text.empty() || text.find_first_of("/?#@ ") != std::string_view::npos) return bad();
    f.host = std::string(text);
  } else if (key == "status") {
    auto v = need_int(100, 599);
    if (!v) return bad();
    f.status = int(*v);
  } else if (key == "retry_after") {
    auto v = need_int(0, 86400);
    if (!v) return bad();
    f.retry_after_s = int(*v);
  } else if (key == "retry_after_text") {
    if (text.size() > 200) return bad();
    f.retry_after_text = std::string(text);
  } else if (key == "delay_ms") {
    auto v = need_int(0, 3'600'000);
    if (!v) return bad();
    f.delay_ms = int(*v);
  } else if (key == "skip") {
    auto v = need_int(0, INT64_MAX);
    if (!v) return bad();
    f.skip = *v;
  } else if (key == "count") {
    // Unlike skip, this range starts at -1, so -1 is a legal count and -2 is not.
    auto v = need_int(-1, INT64_MAX);
    if (!v) return bad();
    f.count = *v;
  } else if (key == "mid_body") {
    // JSON true or false comes in through flag; the command line has only words. A JSON number 1
    // has neither flag nor text and is refused, though the text "1" is accepted.
    if (flag) f.mid_body = *flag;
    else if (text == "true" || text == "1") f.mid_body = true;
    else if (text == "false" || text == "0") f.mid_body = false;
    else return bad();
  } else {
    return platform::Error::New("fault: unknown setting \"" + std::string(key) + "\"");
  }
  return {};
}

}  // namespace

std::string_view Fault_kind_name(Fault_kind k) {
  for (const auto& e : kKinds)
    if (e.kind == k) return e.name;
  return "?";
}

platform::Error Parse_rate_limit(std::string_view text, Shaping& out) {
  size_t slash = text.find('/');
  int64_t n = 0, s = 0;
  // The missing slash is tested first because the substr calls rely on its position. "600/60"
  // gives n = 600 and s = 60; "600/60/5" leaves "60/5" for the seconds and fails. out is written
  // only after every test has passed, so a bad text leaves it as it was.
  if (slash == std::string_view::npos || !parse_int(text.substr(0, slash), n) ||
      !parse_int(text.substr(slash + 1), s) || n < 1 || n > 1'000'000 || s < 1 || s > 86400)
    return platform::Error::New("rate limit: expected N/SECONDS, e.g. 600/60");
  out.rate_limit = int(n);
  out.rate_window = std::chrono::seconds(s);
  return {};
}

// "status:status=503,count=2" is cut at the first colon into the kind and its settings, so later
// colons, as in host=localhost:8080, stay in the value. A repeated key overwrites the earlier one.
platform::Result<Fault> Parse_fault(std::string_view setting) {
  Fault f;
  size_t colon = setting.find(':');
  if (auto e = set_field(f, "kind", setting.substr(0, colon), std::nullopt, std::nullopt)) return platform::Fail(e);
  if (colon == std::string_view::npos) return f;
  std::string_view rest = setting.substr(colon + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // A trailing comma leaves rest empty and ends the loop, but a doubled comma yields an empty
    // item, which has no "=" and is an error. Values cannot contain commas.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      return platform::Fail("fault: expected key=value in \"" + std::string(item) + "\"");
    if (auto e = set_field(f, item.substr(0, eq), item.substr(eq + 1), std::nullopt, std::nullopt))
      return platform::Fail(e);
  }
  return f;
}

platform::Result<std::vector<Fault>> Parse_faults_json(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // This call lets simdjson copy the body into a padded buffer if needed, so the caller need not
  // pad it. The keys and strings read below point into the parser's memory; set_field copies what
  // it keeps.
  if (auto err = parser.parse(body.data(), body.size()).get(doc))
    return platform::Fail(std::string("faults: invalid JSON: ") + simdjson::error_message(err));
  simdjson::dom::array list;
  if (doc.is_array()) {
    list = doc.get_array();
  } else if (doc.is_object()) {
    simdjson::dom::element faults;
    // An object without "faults" is not an error: it means an empty list.
    if (doc["faults"].get(faults)) return std::vector<Fault>{};
    if (!faults.is_array()) return platform::Fail("faults: \"faults\" must be a list");
    list = faults.get_array();
  } else {
    return platform::Fail("faults: expected an object");
  }
  std::vector<Fault> out;
  for (simdjson::dom::element item : list) {
    if (!item.is_object()) return platform::Fail("faults: each fault must be an object");
    Fault f;
    bool has_kind = false;
    for (auto [key, value] : item.get_object()) {
      std::optional<int64_t> num;
      std::optional<bool> flag;
      std::string_view text;
      // Fractions, null, nested values and integers beyond int64 match none of these tests and are
      // refused.
      if (value.is_int64()) num = int64_t(value);
      else if (value.is_bool()) flag = bool(value);
      else if (value.is_string()) text = std::string_view(value);
      else return platform::Fail("faults: bad value for \"" + std::string(key) + "\"");
      if (key == "kind") has_kind = true;
      if (auto e = set_field(f, key, text, num, flag)) return platform::Fail(e);
    }
    // The text form always sets a kind first, but JSON keys may come in any order or be absent, so
    // this is checked after the loop. One bad entry fails the whole list.
    if (!has_kind) return platform::Fail("faults: each fault needs a \"kind\"");
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace sim
