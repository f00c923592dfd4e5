/*
 * Checks a parser for KEY=VALUE text and the calls that read and change the process environment.
 * The parser tests are tables of input with the expected pairs or error text, and they touch no
 * global state. The other tests share a fixture with a scratch directory. It also unsets their
 * variables afterwards, because the environment belongs to the whole process and would carry
 * values from one test into the next. Tests that load a file write it there first, then read the
 * variables back.
 */
#include "platform/env.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace env = platform::env;
using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(ParseEnv, AcceptsTheUsualSyntax) {
  struct Case {
    const char* name;
    std::string text;
    // Compared as a vector, so order counts. For A=1, B=2, A=3 the result is A=3 and then B=2: a
    // repeated key keeps its first position and takes its last value.
    Vars want;
  } cases[] = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"blank lines, comments, no final newline",
       "\n# comment\n  \nA=1\n\t# indented comment\nB=2",
       {{"A", "1"}, {"B", "2"}}},
      {"CRLF", "A=1\r\nB=\"x\"\r\n\r\nC='y'\r\n", {{"A", "1"}, {"B", "x"}, {"C", "y"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "A=1\n",
       {{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB = 2\n", {{"A", "1"}, {"B", "2"}}},
      {"variable named export", "export=1\n", {{"export", "1"}}},
      {"blanks around = and value trimmed", "  A =  spaced value  \n", {{"A", "spaced value"}}},
      {"empty values", "A=\nB=\"\"\nC=''\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"inline comment needs a blank before #",
       "A=1 # note\nB=x#y\nC= #only comment\n",
       {{"A", "1"}, {"B", "x#y"}, {"C", ""}}},
      {"base64 padding and = inside value", "S_K=QUJD+/==\nURL=a=b=c\n", {{"S_K", "QUJD+/=="}, {"URL", "a=b=c"}}},
      {"single quotes are literal", "A='a \\n $B \"q\" # not comment'\n", {{"A", "a \\n $B \"q\" # not comment"}}},
      {"double-quote escapes", "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\$x \\z\"\n", {{"A", "l1\nl2\t\"q\" \\ $x \\z"}}},
      {"comment after closing quote", "A=\"x y\" # c\n", {{"A", "x y"}}},
      {"quoted value over several lines",
       "A=\"one\ntwo\"\nB='3\r\n4'\nC=5\n",
       {{"A", "one\ntwo"}, {"B", "3\n4"}, {"C", "5"}}},
      {"no expansion", "A=$HOME\nB=\"${A}\"\n", {{"A", "$HOME"}, {"B", "${A}"}}},
      {"later assignment wins", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
      {"dotted names", "a.b_c9=1\n", {{"a.b_c9", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = env::Parse_env(c.text);
    // Stops the test here on failure, since dereferencing got below needs a value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseEnv, RejectsMalformedLinesNamingOnlyTheLine) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"A=1\nsecretvalue\n", "line 2: expected KEY=VALUE"},
      {"A=1\n\nB 2\n", "line 3: expected KEY=VALUE"},
      {"=1\n", "line 1: invalid variable name"},
      {"9A=1\n", "line 1: invalid variable name"},
      {"A-B=1\n", "line 1: expected KEY=VALUE"},
      {"A=1\nB=\"open\nC=2\n", "line 2: unterminated double-quoted value"},
      {"A='open\n", "line 1: unterminated single-quoted value"},
      {"A=\"x\"y\n", "line 1: unexpected text after the closing quote"},
      {"export\n", "line 1: expected KEY=VALUE"},
      {"A=\"x\\\"\n", "line 1: unterminated double-quoted value"},
  };
  for (const auto& c : cases) {
    auto got = env::Parse_env(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

class EnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that overlap in time out of each other's directory. Tests
    // within one process get the same path, so TearDown has to empty it between them.
    dir_ = std::filesystem::temp_directory_path() / ("tarnway-env-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // Cleared only after a test, so one that needs a variable absent at its start unsets it
    // itself.
    for (const char* k : {"TW_ENV_A", "TW_ENV_B", "TW_ENV_C", "TW_ENV_EMPTY"}) (void)env::Unset(k);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned. Opening it truncates, so a second write to the same name
    // replaces the content.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(EnvFile, SetsOnlyKeysNotPresent) {
  ASSERT_FALSE(env::Set("TW_ENV_A", "from-process"));
  ASSERT_FALSE(env::Set("TW_ENV_EMPTY", ""));
  (void)env::Unset("TW_ENV_B");
  auto path = write(".kryx", "TW_ENV_A=from-file\nTW_ENV_B=\"file b\"\nTW_ENV_EMPTY=x\n");

  EXPECT_FALSE(env::Load_env_file(path));
  EXPECT_EQ(env::Get("TW_ENV_A"), "from-process");
  EXPECT_EQ(env::Get("TW_ENV_B"), "file b");
  EXPECT_EQ(env::Lookup("TW_ENV_EMPTY"), std::optional<std::string>(""));  // set-but-empty is present

  // Loading again changes nothing, even after the file changed.
  write(".kryx", "TW_ENV_B=changed\nTW_ENV_C=new\n");
  // TW_ENV_B was set by the first load and now counts as present, so it keeps "file b". TW_ENV_C
  // was not in the first file and is still picked up.
  EXPECT_FALSE(env::Load_env_file(path));
  EXPECT_EQ(env::Get("TW_ENV_B"), "file b");
  EXPECT_EQ(env::Get("TW_ENV_C"), "new");
}

TEST_F(EnvFile, ErrorsLeaveTheEnvironmentUntouched) {
  (void)env::Unset("TW_ENV_A");
  // The valid line comes first on purpose: TW_ENV_A stays unset only if the whole file is parsed
  // before any variable is set.
  auto bad = write("bad", "TW_ENV_A=1\nnot a line\n");
  EXPECT_EQ(env::Load_env_file(bad).message(), "line 2: expected KEY=VALUE");
  EXPECT_EQ(env::Lookup("TW_ENV_A"), std::nullopt);

  auto missing = (dir_ / "missing").string();
  EXPECT_EQ(env::Load_env_file(missing).message(), "open " + missing + ": No such file or directory");
  // A directory can be opened for reading on Linux and fails at the first read, hence "read" here
  // and "open" for the missing file.
  EXPECT_EQ(env::Load_env_file(dir_.string()).message(), "read " + dir_.string() + ": Is a directory");
}

TEST_F(EnvFile, LookupDistinguishesUnsetFromEmptyAndSetRejectsBadNames) {
  (void)env::Unset("TW_ENV_A");
  EXPECT_EQ(env::Lookup("TW_ENV_A"), std::nullopt);
  EXPECT_EQ(env::Get("TW_ENV_A"), "");
  EXPECT_EQ(env::Set("A=B", "x").message(), "setenv A=B: invalid variable name");
  EXPECT_EQ(env::Set("", "x").message(), "setenv : invalid variable name");
}

TEST_F(EnvFile, ConcurrentLoadsAndReadsAgree) {
  auto path = write(".kryx", "TW_ENV_A=1\nTW_ENV_B=2\n");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Setting TW_ENV_C on every pass keeps writes going after the first load has set the other
      // two, so lookups continue to run alongside changes.
      for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(env::Load_env_file(path));
        auto a = env::Lookup("TW_ENV_A");
        EXPECT_TRUE(!a || *a == "1");
        (void)env::Set("TW_ENV_C", "c");
      }
    });
  // Destroying a jthread joins it, so the checks below run after every load has finished.
  threads.clear();
  EXPECT_EQ(env::Get("TW_ENV_A"), "1");
  EXPECT_EQ(env::Get("TW_ENV_B"), "2");
}

}  // namespace
