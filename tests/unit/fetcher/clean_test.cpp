// Page cleaning: a table of tricky pages with the exact output expected, and
// the pages that must be refused.
#include "sync/fetcher/clean.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>

using fetcher::clean_removing_json_elements;

namespace {

// Runs clean_removing_json_elements over fixed tables and over random text, and compares whole
// output strings, so member order, spacing and the choice of escapes count as much as meaning. One
// record type serves two tables: for accepted pages its last field is the complete expected
// output, for refused pages only a fragment of the error message. Accepted output from the first
// table and from the random texts is parsed again with simdjson. Numbers have a test of their own,
// because there the received digits must survive unchanged.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Clean, TrickyPages) {
  // Some rows guard against near misses. In "_x005F_x0041_" the first code gives an underscore,
  // and "x0041_" follows it as plain text; a second pass would wrongly give "A". In the row on key
  // bytes, the keys c, b, ab and cb, a, b both join to "cbab", so a cleaner that recognised a
  // record's layout by its joined keys would sort the second record wrongly. A repeated key is
  // settled before empties are removed: the earlier "x" does not come back.
  const Case cases[] = {
      {"empty string removed", R"({"a":"","b":"x"})", R"({"b":"x"})"},
      {"encoded char before letters", R"({"v":"_x0041_BC"})", R"({"v":"ABC"})"},
      {"only code 0000 removed", R"({"v":"_x0000_","w":1})", R"({"w":1})"},
      {"NUL between letters dropped", R"({"v":"A\u0000B"})", R"({"v":"AB"})"},
      {"only a NUL removed", R"({"v":"\u0000"})", R"({})"},
      {"surrogate code", R"({"v":"_xD800_"})", "{\"v\":\"\xEF\xBF\xBD\"}"},
      {"lower-case hex and non-ASCII", R"({"v":"_x00e9_t_x00E9_"})", "{\"v\":\"\xC3\xA9t\xC3\xA9\"}"},
      {"not an encoding", R"({"v":"_x00G1_ _x004_ x0041_ _X0041_"})", R"({"v":"_x00G1_ _x004_ x0041_ _X0041_"})"},
      {"no rescan after a decoded underscore", R"({"v":"_x005F_x0041_"})", R"({"v":"_x0041_"})"},
      {"encoding written with JSON escapes", R"({"v":"\u005fx0042_"})", R"({"v":"B"})"},
      {"decodes to a quote", R"({"v":"say _x0022_hi_x0022_"})", R"({"v":"say \"hi\""})"},
      {"escapes normalised", R"({"v":"a\/b\tc\u00e9\ud83d\ude00"})", "{\"v\":\"a/b\\tc\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {"lone surrogate escape", R"({"v":"x\ud800y"})", "{\"v\":\"x\xEF\xBF\xBDy\"}"},
      {"invalid UTF-8 dropped",
       "{\"v\":\"a\xFF"
       "b\xC3\"}",
       R"({"v":"ab"})"},
      {"only invalid bytes removed", "{\"v\":\"\xC0\xAF\",\"w\":true}", R"({"w":true})"},
      {"keys sorted", R"({"b":1,"a":2,"c":{"z":1,"y":2}})", R"({"a":2,"b":1,"c":{"y":2,"z":1}})"},
      {"last of a repeated key wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"repeated key whose last value is empty", R"({"a":"x","a":""})", R"({})"},
      {"nested objects cleaned", R"({"o":{"e":"","d":"_x0041_"}})", R"({"o":{"d":"A"}})"},
      {"objects in a list cleaned", R"({"value":[{"b":"","a":"_x0031_"},{"c":null}]})",
       R"({"value":[{"a":"1"},{"c":null}]})"},
      {"strings in a list left alone", R"({"l":["","_x0041_"]})", R"({"l":["","_x0041_"]})"},
      {"objects in a list of lists left alone, still sorted", R"({"l":[[{"b":"","a":"_x0041_"}]]})",
       R"({"l":[[{"a":"_x0041_","b":""}]]})"},
      {"records sharing keys, one with an empty text, one with other keys",
       R"({"value":[{"b":1,"a":"x","c":2},{"b":3,"a":"","c":4},{"b":5,"a":"y","c":6},{"c":1,"a":"z","b":2,"d":0},{"b":7,"a":"w","c":8}]})",
       R"({"value":[{"a":"x","b":1,"c":2},{"b":3,"c":4},{"a":"y","b":5,"c":6},{"a":"z","b":2,"c":1,"d":0},{"a":"w","b":7,"c":8}]})"},
      {"records sharing repeated keys", R"({"value":[{"b":1,"a":2,"b":3},{"b":4,"a":5,"b":""}]})",
       R"({"value":[{"a":2,"b":3},{"a":5}]})"},
      {"same key bytes, other split", R"({"value":[{"c":1,"b":2,"ab":3},{"cb":1,"a":2,"b":3}]})",
       R"({"value":[{"ab":3,"b":2,"c":1},{"a":2,"b":3,"cb":1}]})"},
      {"null, booleans and empty containers stay", R"({"n":null,"t":true,"f":false,"o":{},"l":[]})",
       R"({"f":false,"l":[],"n":null,"o":{},"t":true})"},
      {"whitespace dropped", " {\n \"a\" : [ 1 , 2 ] ,\r\n\t\"b\" : { } } \n", R"({"a":[1,2],"b":{}})"},
      {"OData page",
       R"({"@odata.context":"https://x/$metadata#customers","value":[{"@odata.etag":"W/\"JzQ0OzE7MDsn\"","no":"C_x002D_1","name":"","system_modified_at":"2024-05-01T13:45:00.123Z"}],"@odata.nextLink":"https://x/customers?$skiptoken=1"})",
       R"({"@odata.context":"https://x/$metadata#customers","@odata.nextLink":"https://x/customers?$skiptoken=1","value":[{"@odata.etag":"W/\"JzQ0OzE7MDsn\"","no":"C-1","system_modified_at":"2024-05-01T13:45:00.123Z"}]})"},
  };
  for (const auto& tc : cases) {
    auto got = clean_removing_json_elements(tc.in);
    // ASSERT, not EXPECT: the next lines dereference the result, which is only allowed when it
    // holds a value. A failure here also ends the remaining rows.
    ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.name;
    // The output is valid JSON for the copier's parser.
    simdjson::dom::parser p;
    // simdjson may read a little past the end of its input, so the text is copied into a
    // padded_string first.
    EXPECT_EQ(p.parse(simdjson::padded_string(*got)).error(), simdjson::SUCCESS) << tc.name << ": " << *got;
  }
}

// A detour through a double or a 64-bit integer would change these texts: 9007199254740993 would
// become 9007199254740992, 2.50 would lose its zero, and 1e400 does not fit a double at all.
TEST(Clean, KeepsEveryNumberExactlyAsReceived) {
  const char* numbers[] = {
      "9007199254740993",      // 2^53 + 1
      "-9223372036854775808",  // the 64-bit minimum
      "123456789012345678901234567890",
      "0.1000000000000000055511151231257827",
      "12345678901234567.89",
      "1e400",
      "-0",
      "0.000000000000000000000000000001",
      "2.50",
      "1E+2",
  };
  for (const char* n : numbers) {
    // Each number appears once as a member and once as a list element, since the table above shows
    // that the cleaner treats members and list elements differently. For 2.50 the page is
    // {"value":[{"amount":2.50,"list":[2.50]}]}.
    std::string in = std::string(R"({"value":[{"amount":)") + n + R"(,"list":[)" + n + "]}]}";
    auto got = clean_removing_json_elements(in);
    ASSERT_TRUE(got) << n;
    // The page has no spaces and its keys are already in order, so the expected output is the
    // input itself.
    EXPECT_EQ(*got, std::string(R"({"value":[{"amount":)") + n + R"(,"list":[)" + n + "]}]}") << n;
  }
}

TEST(Clean, RefusesWhatIsNotOneObject) {
  // The fragment tells where reading stopped. With 012 the 0 is already a complete number, so the
  // complaint is about the 1 standing where a comma or brace belongs. The 200 nested lists are
  // balanced, which leaves depth as the only reason to refuse them.
  const Case cases[] = {
      {"list at the top", "[1,2]", "not a JSON object"},
      {"string at the top", R"("x")", "not a JSON object"},
      {"empty body", "", "empty"},
      {"truncated", R"({"a":[1,2)", "invalid JSON"},
      {"trailing data", R"({"a":1} x)", "after the top object"},
      {"raw control character", "{\"a\":\"x\ny\"}", "control character"},
      {"bad escape", R"({"a":"\q"})", "invalid escape"},
      {"bad unicode escape", R"({"a":"\u12G4"})", "\\u escape"},
      {"leading zero", R"({"a":012})", "expected ',' or '}'"},
      {"bare dot", R"({"a":1.})", "invalid number"},
      {"bad literal", R"({"a":tru})", "invalid literal"},
      {"missing colon", R"({"a" 1})", "expected ':'"},
      {"unquoted key", R"({a:1})", "member name"},
      {"trailing comma", R"({"a":1,})", "member name"},
      {"too deep", std::string(R"({"a":)") + std::string(200, '[') + std::string(200, ']') + "}", "too deeply"},
  };
  for (const auto& tc : cases) {
    auto got = clean_removing_json_elements(tc.in);
    // The streamed *got is evaluated only if the assertion fails, which is exactly when there is a
    // value to show.
    ASSERT_FALSE(got) << tc.name << " gave " << *got;
    EXPECT_NE(got.error().message().find(tc.want), std::string::npos) << tc.name << ": " << got.error().message();
  }
}

// Random bytes in string values: the output always parses and holds only
// valid UTF-8 without NULs inside cleaned members.
TEST(Clean, OutputOfNoisyTextsIsValidJson) {
  // The seed is fixed and the standard defines the generator's sequence, so a failing round fails
  // again on the next run. Plain remainders are used because the results of the library's
  // distributions differ between implementations.
  std::mt19937 rng(7);
  const char alphabet[] = {'a',    '_',    'x',    '0',    '4',    '1',    'F', 'D', '8', '\x00',
                           '\xC3', '\xA9', '\xFF', '\xE2', '\x82', '\xAC', ' ', '"', '\\'};
  for (int round = 0; round < 300; round++) {
    std::string text;
    // Lengths run from 0 to 39, so some rounds send an empty text.
    int len = int(rng() % 40);
    for (int k = 0; k < len; k++) {
      char c = alphabet[rng() % sizeof alphabet];
      // A raw quote or backslash would break the JSON around the text, and a raw NUL is a control
      // character. Written as escapes they keep the input acceptable, which the assertion below
      // relies on; the other bytes go in raw, including broken UTF-8.
      if (c == '\0') text += "\\u0000";
      else if (c == '"') text += "\\\"";
      else if (c == '\\') text += "\\\\";
      else text.push_back(c);
    }
    std::string in = R"({"value":[{"t":")" + text + R"(","n":1}]})";
    auto got = clean_removing_json_elements(in);
    ASSERT_TRUE(got) << got.error().message();
    // The document and the string view read below point into this parser's buffers, so it has to
    // outlive both.
    simdjson::dom::parser p;
    auto doc = p.parse(simdjson::padded_string(*got));
    // simdjson also validates UTF-8, so success here shows that no broken sequence was left in the
    // output.
    ASSERT_EQ(doc.error(), simdjson::SUCCESS) << *got;
    std::string_view t;
    // A text that was empty, or became empty by cleaning, has lost its member. The lookup then
    // fails and there is nothing more to check; a member that stayed must have some text.
    if (doc["value"].at(0)["t"].get(t) == simdjson::SUCCESS) {
      EXPECT_FALSE(t.empty());
      EXPECT_EQ(t.find('\0'), std::string_view::npos);
    }
  }
}

}  // namespace
