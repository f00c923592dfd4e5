/*
 * Turns enumeration values into fixed texts and caller text back into values, using small constant
 * tables scanned from the front. The String and Display methods look a number up in a text table
 * and give an empty view when no row has it. The parsers lower-case their input once and compare
 * it with a word table, where 0 means that no word matched. The views returned point at string
 * literals, so they stay valid for the life of the program.
 */
#include "sync/enum/enum.h"

#include <array>
#include <string>
#include <utility>

namespace enum_ {

namespace {

struct Texts {
  int64_t value;
  std::string_view string;
  std::string_view display;
};

constexpr std::array<Texts, 4> load_scope_texts{{
    {0, "unspecified", ""},
    {1, "full", ""},
    {2, "incremental", ""},
    {3, "differential", ""},
}};

// There is no row for 0, so an unspecified method gives an empty String, whereas load scope 0
// gives "unspecified".
constexpr std::array<Texts, 5> sync_method_texts{{
    {1, "sync_single", "Single"},
    {2, "sync_one_at_a_time", "One at a time"},
    {3, "sync_concurrent", "Concurrent"},
    {4, "sync_concurrent_with_retry", "Concurrent with retry"},
    {5, "sync_concurrent_minimal", "Concurrent minimal"},
}};

constexpr std::array<Texts, 2> execution_trigger_texts{{
    {1, "scheduled", "Scheduled"},
    {2, "on_demand", "On demand"},
}};

// The pointer refers into the table passed in, so that table must outlive its use; the tables here
// are static. Null means that no row has the value.
template <size_t N>
const Texts* find_texts(const std::array<Texts, N>& table, int64_t v) {
  for (const auto& t : table)
    if (t.value == v) return &t;
  return nullptr;
}

template <size_t N>
std::string_view string_of(const std::array<Texts, N>& table, int64_t v) {
  const Texts* t = find_texts(table, v);
  return t ? t->string : std::string_view{};
}

template <size_t N>
std::string_view display_of(const std::array<Texts, N>& table, int64_t v) {
  const Texts* t = find_texts(table, v);
  return t ? t->display : std::string_view{};
}

// Lower-cases the way Unicode simple case mapping would for every character
// that can end up matching one of the (ASCII) words: ASCII letters, plus
// U+0130 (capital I with dot, lower-cases to "i") and U+212A (Kelvin sign,
// lower-cases to "k"). Any other non-ASCII character stays non-ASCII, so it
// can never match and need not be mapped.
std::string lower(std::string_view s) {
  std::string out;
  // A mapping keeps or shortens the text, so one reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      // Skips the second byte of the pair, the loop's own step the first. substr clips at the end
      // of the text, so a lone 0xC4 there is copied unchanged.
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

template <size_t N>
int64_t parse(const std::array<std::pair<std::string_view, int64_t>, N>& words, std::string_view s) {
  const std::string l = lower(s);
  for (const auto& [word, v] : words)
    if (l == word) return v;
  // 0 is also the unspecified value, so no word may map to it if a match is to be told from a
  // miss.
  return 0;
}

constexpr std::array<std::pair<std::string_view, int64_t>, 6> load_scope_words{{
    {"f", 1},
    {"full", 1},
    {"i", 2},
    {"incremental", 2},
    {"d", 3},
    {"differential", 3},
}};

// Holds each String text of sync_method_texts, so a value written with String parses back to
// itself; a new method needs its word here too. Display texts with blanks, such as "One at a
// time", parse to 0.
constexpr std::array<std::pair<std::string_view, int64_t>, 16> sync_method_words{{
    {"single", 1},
    {"sync_single", 1},
    {"oneatatime", 2},
    {"one-at-a-time", 2},
    {"one_at_a_time", 2},
    {"sync_one_at_a_time", 2},
    {"concurrent", 3},
    {"sync_concurrent", 3},
    {"concurrentwithretry", 4},
    {"concurrent-with-retry", 4},
    {"concurrent_with_retry", 4},
    {"sync_concurrent_with_retry", 4},
    {"concurrentminimal", 5},
    {"concurrent-minimal", 5},
    {"concurrent_minimal", 5},
    {"sync_concurrent_minimal", 5},
}};

constexpr std::array<std::pair<std::string_view, int64_t>, 6> execution_trigger_words{{
    {"s", 1},
    {"scheduled", 1},
    {"o", 2},
    {"ondemand", 2},
    {"on-demand", 2},
    {"on_demand", 2},
}};

}  // namespace

std::string_view Load_Scope::String() const { return string_of(load_scope_texts, value); }
std::string_view Sync_Method::String() const { return string_of(sync_method_texts, value); }
std::string_view Sync_Method::Display() const { return display_of(sync_method_texts, value); }
std::string_view Execution_Trigger::String() const { return string_of(execution_trigger_texts, value); }
std::string_view Execution_Trigger::Display() const { return display_of(execution_trigger_texts, value); }

Load_Scope String_to_load_scope(std::string_view s) {
  // The narrowing loses nothing, as this table yields only 0 to 3.
  return Load_Scope(static_cast<int16_t>(parse(load_scope_words, s)));
}

Sync_Method String_to_sync_method(std::string_view s) { return Sync_Method(parse(sync_method_words, s)); }

Execution_Trigger String_to_execution_trigger(std::string_view s) {
  return Execution_Trigger(parse(execution_trigger_words, s));
}

Execution_Trigger String_to_execution_trigger_with_default(std::string_view s, Execution_Trigger default_value) {
  if (s.empty()) return default_value;
  Execution_Trigger t = String_to_execution_trigger(s);
  // Unknown text is treated like absent text. The result can still be unspecified when
  // default_value is.
  return t == EXECUTION_TRIGGER_UNSPECIFIED ? default_value : t;
}

}  // namespace enum_
