// The three small enumerations that say how a run is carried out: how much of
// a table is read, how the tables are scheduled and why the run was started.
// Callers send them as free text; the parsers never fail and give the
// unspecified value (0) for text they do not know.
//
// `enum` is a keyword, hence the namespace `enum_`.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace enum_ {

// How much of a table is read. Travels to the database as its number 0 to 3.
struct Load_Scope {
  int16_t value = 0;

  constexpr Load_Scope() = default;
  constexpr explicit Load_Scope(int16_t v) : value(v) {}
  constexpr operator int16_t() const { return value; }  // switch and numeric use

  // "unspecified", "full", "incremental", "differential"; "" for other values.
  std::string_view String() const;
  friend constexpr bool operator==(Load_Scope, Load_Scope) = default;
};

inline constexpr Load_Scope LOAD_SCOPE_UNSPECIFIED{0};
inline constexpr Load_Scope LOAD_SCOPE_FULL{1};
inline constexpr Load_Scope LOAD_SCOPE_INCREMENTAL{2};
inline constexpr Load_Scope LOAD_SCOPE_DIFFERENTIAL{3};

// How the tables of a run are scheduled.
struct Sync_Method {
  int64_t value = 0;

  constexpr Sync_Method() = default;
  constexpr explicit Sync_Method(int64_t v) : value(v) {}
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;   // "sync_single", ...; "" outside 1..5
  std::string_view Display() const;  // "Single", ...; "" outside 1..5
  friend constexpr bool operator==(Sync_Method, Sync_Method) = default;
};

inline constexpr Sync_Method SYNC_UNSPECIFIED{0};
inline constexpr Sync_Method SYNC_SINGLE{1};
inline constexpr Sync_Method SYNC_ONE_AT_A_TIME{2};
inline constexpr Sync_Method SYNC_CONCURRENT{3};
inline constexpr Sync_Method SYNC_CONCURRENT_WITH_RETRY{4};
inline constexpr Sync_Method SYNC_CONCURRENT_MINIMAL{5};

// Why the run was started.
struct Execution_Trigger {
  int64_t value = 0;

  constexpr Execution_Trigger() = default;
  constexpr explicit Execution_Trigger(int64_t v) : value(v) {}
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;   // "scheduled", "on_demand"; "" otherwise
  std::string_view Display() const;  // "Scheduled", "On demand"; "" otherwise
  friend constexpr bool operator==(Execution_Trigger, Execution_Trigger) = default;
};

inline constexpr Execution_Trigger EXECUTION_TRIGGER_UNSPECIFIED{0};
inline constexpr Execution_Trigger EXECUTION_TRIGGER_SCHEDULED{1};
inline constexpr Execution_Trigger EXECUTION_TRIGGER_ON_DEMAND{2};

// Parsers: the whole text is lower-cased, then compared exactly (no trimming).
Load_Scope String_to_load_scope(std::string_view s);
Sync_Method String_to_sync_method(std::string_view s);
Execution_Trigger String_to_execution_trigger(std::string_view s);
// `default_value` for the empty text and for text that parses to unspecified.
Execution_Trigger String_to_execution_trigger_with_default(std::string_view s, Execution_Trigger default_value);

}  // namespace enum_

// Wherever a value is formatted (log attributes, messages) it shows its String text.
template <class E>
requires std::same_as<E, enum_::Load_Scope> || std::same_as<E, enum_::Sync_Method> ||
    std::same_as<E, enum_::Execution_Trigger>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E v, format_context& ctx) const { return fmt::formatter<std::string_view>::format(v.String(), ctx); }
};
