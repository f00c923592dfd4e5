/*
 * Checks how log levels are parsed, how lines are laid out, and how the logger writes and rotates
 * its dated files, mostly by comparing exact text. The formatting functions are called directly.
 * The file tests send records through a logger's handler and read the files back from a directory
 * that each test has to itself. A manual clock picks the date in the file name; a test that
 * crosses midnight must first wait until the logger sleeps on that clock, then move it and poll,
 * as the rotation happens on another thread.
 */
#include "system/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using slog::Level;
using slog::SysTime;

// The terminal codes for faint text and for reset. They wrap the time, the source position and
// each attribute's key in a line.
const std::string F = "\x1b[2m", R = "\x1b[0m";

// A local wall-clock time.
SysTime local(int y, int mon, int d, int h, int min, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // Lets mktime work out from the local rules whether daylight saving applies. A fixed 0 would put
  // summer times an hour off wherever it does.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

using Manual_clock = platform::ManualTimeSource;

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source position is taken inside this function, so records made here all carry the same file
// and line, whichever test calls it. Comparing whole lines relies on that.
slog::Record record(Level level, std::string msg, std::vector<slog::Attr> attrs = {},
                    SysTime t = std::chrono::system_clock::now()) {
  return slog::Record{t, level, std::move(msg), std::source_location::current(), std::move(attrs)};
}

// The word is upper-cased before it is compared, and the message shows it in that form. Blanks are
// not trimmed: " info" fails as " INFO", with two spaces after the colon.
TEST(ParseLogLevel, AcceptsTheFourWordsInAnyCase) {
  struct Case {
    std::string in;
    std::optional<Level> want;
    std::string fatal;
  } cases[] = {
      {"debug", Level::Debug, ""},
      {"DEBUG", Level::Debug, ""},
      {"Info", Level::Info, ""},
      {"\xC4\xB1nfo", Level::Info, ""},  // dotless i upper-cases to I
      {"wArN", Level::Warn, ""},
      {"error", Level::Error, ""},
      {"warning", std::nullopt, "invalid log level: WARNING"},
      {"", std::nullopt, "invalid log level: "},
      {" info", std::nullopt, "invalid log level:  INFO"},
  };
  for (const auto& c : cases) {
    try {
      Level got = system_::Parse_log_level(c.in);
      ASSERT_TRUE(c.want.has_value()) << c.in;
      EXPECT_EQ(got, *c.want);
    } catch (const platform::Fatal_error& e) {
      EXPECT_FALSE(c.want.has_value()) << c.in;
      EXPECT_EQ(std::string(e.what()), c.fatal);
    }
  }
}

TEST(Format, LevelWordsAndSourcePositions) {
  EXPECT_EQ(system_::Level_text(Level::Debug), "\x1b[94mDEBUG\x1b[0m");
  EXPECT_EQ(system_::Level_text(Level::Info), "\x1b[92mINFO\x1b[0m");
  EXPECT_EQ(system_::Level_text(Level::Warn), "\x1b[93mWARN\x1b[0m");
  EXPECT_EQ(system_::Level_text(Level::Error), "\x1b[91mERROR\x1b[0m");
  // A value between the named levels gets a plain word without colour codes.
  EXPECT_EQ(system_::Level_text(static_cast<Level>(2)), "UNKNOWN");

  // Only the last folder and the file name are kept. A path with fewer parts stays as it is.
  EXPECT_EQ(system_::Source_text("/work/src/sync/conductor/sync.cpp", 42), "conductor/sync.cpp:42");
  EXPECT_EQ(system_::Source_text("src/main.cpp", 7), "src/main.cpp:7");
  EXPECT_EQ(system_::Source_text("main.cpp", 7), "main.cpp:7");
}

// Quotes are forced by an empty value, a space, "=", a quote mark, a control character, an invalid
// UTF-8 byte or a no-break space. A backslash alone does not force them, but it is doubled once
// something else does, as in the value with a backslash and a space.
TEST(Format, AttributeValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\\ y", "\"x\\\\ y\""},
      {"line1\nline2", "\"line1\\nline2\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\a\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
  };
  for (const auto& c : cases) EXPECT_EQ(system_::Quote_if_needed(c.in), c.want) << c.in;
}

TEST(Format, WholeLines) {
  // One location serves both the expected text and the records, since a second call to current()
  // would carry another line number.
  const auto here = std::source_location::current();
  const std::string src = F + system_::Source_text(here.file_name(), here.line()) + R;
  struct Case {
    SysTime t;
    Level level;
    std::string msg;
    std::vector<slog::Attr> attrs;
    std::string want;
  } cases[] = {
      {local(2026, 4, 28, 15, 4, 59),
       Level::Info,
       "ETL run batch_load_id=7 starting",
       {},
       F + "3:04PM" + R + " \x1b[92mINFO\x1b[0m " + src + " ETL run batch_load_id=7 starting\n"},
      {local(2026, 4, 28, 0, 5),
       Level::Error,
       "Sync failed",
       {{"error", platform::Error::Join({platform::Error::New("a"), platform::Error::New("b c")})}, {"table_id", 17}},
       F + "12:05AM" + R + " \x1b[91mERROR\x1b[0m " + src + " Sync failed " + F + "error" + R + "=\"a\\nb c\" " + F +
           "table_id" + R + "=17\n"},
      {local(2026, 4, 28, 12, 0),
       Level::Debug,
       "m",
       {{"level", Level::Warn}, {"empty", ""}},
       F + "12:00PM" + R + " \x1b[94mDEBUG\x1b[0m " + src + " m " + F + "level" + R + "=\x1b[93mWARN\x1b[0m " + F +
           "empty" + R + "=\"\"\n"},
      {local(2026, 4, 28, 9, 30), static_cast<Level>(1), "odd", {}, F + "9:30AM" + R + " UNKNOWN " + src + " odd\n"},
  };
  // Seconds are dropped, not rounded: 15:04:59 is 3:04PM. Hour 0 and hour 12 both print as 12,
  // with AM and PM. Joined errors are separated by a newline, which is why that value comes out
  // quoted, and a level given as an attribute keeps its colour.
  for (auto& c : cases) {
    slog::Record r{c.t, c.level, c.msg, here, c.attrs};
    EXPECT_EQ(system_::Format_record(r), c.want);
  }
}

TEST(Format, DatesAndMidnights) {
  EXPECT_EQ(system_::Local_date(local(2026, 4, 28, 23, 59, 59)), "2026-04-28");
  EXPECT_EQ(system_::Next_local_midnight(local(2026, 4, 28, 23, 59, 59)), local(2026, 4, 29, 0, 0));
  // Midnight itself leads to the following midnight. The result is always later than the input
  // here, so a logger woken exactly at midnight would not wait for the same moment again.
  EXPECT_EQ(system_::Next_local_midnight(local(2026, 4, 29, 0, 0)), local(2026, 4, 30, 0, 0));
  EXPECT_EQ(system_::Next_local_midnight(local(2026, 12, 31, 8, 0)), local(2027, 1, 1, 0, 0));
  EXPECT_EQ(system_::Next_local_midnight(local(2028, 2, 28, 8, 0)), local(2028, 2, 29, 0, 0));
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("tarnway-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left a folder behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    console_ = dir_ / "console.txt";
    // An ordinary file stands in for the terminal, so what the logger sends to the console can be
    // read back.
    console_fd_ = ::open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  void TearDown() override {
    ::close(console_fd_);
    fs::remove_all(dir_);
  }
  system_::Logger_options options(const fs::path& base, Level level, std::shared_ptr<platform::TimeSource> clock) {
    // The values go in by position and must follow the order of the struct's fields. The console
    // descriptor stays the fixture's own: several loggers may use it in turn, and TearDown closes
    // it.
    return system_::Logger_options{base.string(), "tarnway", level, std::move(clock), console_fd_, 0600, 0700, nullptr};
  }
  fs::path dir_, console_;
  int console_fd_ = -1;
};

TEST_F(LogFiles, LevelsFileAndConsole) {
  auto clock = std::make_shared<Manual_clock>(local(2026, 4, 28, 10, 0));
  struct Case {
    Level level;
    std::vector<std::string> in_file;
    bool console;
  } cases[] = {
      {Level::Debug, {"d", "i", "w", "e"}, true},
      {Level::Info, {"i", "w", "e"}, false},
      {Level::Warn, {"w", "e"}, false},
      {Level::Error, {"e"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    fs::path base = dir_ / ("lvl" + std::to_string(static_cast<int>(c.level)));
    // This empties the file but does not move the descriptor's write position. That is enough
    // because only the first case writes to the console; a later one that did would leave zero
    // bytes in front of its text.
    ASSERT_EQ(::ftruncate(console_fd_, 0), 0);
    {
      system_::Logger logger(options(base, c.level, clock));
      auto h = logger.Handler();
      // Enabled does the filtering here: Handle is called only for the levels it lets through.
      for (auto [lvl, m] : {std::pair{Level::Debug, "d"}, {Level::Info, "i"}, {Level::Warn, "w"}, {Level::Error, "e"}})
        if (h->Enabled(lvl)) h->Handle(record(lvl, m));
    }
    const std::string file = read_file(base / "tarnway-2026-04-28.txt");
    std::string want_msgs;
    for (const auto& line : std::vector<std::string>(c.in_file)) want_msgs += line;
    std::string got_msgs;
    std::istringstream lines(file);
    // Each message is one letter without spaces, so what follows the last space of a line is the
    // message. At level Info the letters add up to "iwe".
    for (std::string line; std::getline(lines, line);) got_msgs += line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(got_msgs, want_msgs);
    // At level Debug the console gets the same bytes as the file, and at the other levels nothing.
    EXPECT_EQ(read_file(console_), c.console ? file : "");
  }
}

TEST_F(LogFiles, FormattedLinesAreInfoRecordsOfTheProcessLogger) {
  // Init_logger replaces the logger of the whole process. The old one is put back below, before
  // TearDown deletes the folder the new one writes to.
  auto previous = slog::Default();
  fs::path base = dir_ / "a" / "b" / "c";  // missing, several levels deep
  // Printf lines count as Info, so at this level the first one is dropped. After the second
  // Init_logger, at Info, the same call is written.
  system_::Init_logger(base.string(), "tarnway", Level::Warn);
  slog::Printf("ETL run batch_load_id={} starting", 5);
  slog::Info("info record");
  slog::Warn("warned", {{"batch_load_id", 5}});
  system_::Init_logger(base.string(), "tarnway", Level::Info);
  slog::Printf("ETL run batch_load_id={} starting", 6);
  slog::SetDefault(previous);

  const std::string file =
      read_file(base / ("tarnway-" + system_::Local_date(std::chrono::system_clock::now()) + ".txt"));
  EXPECT_EQ(file.find("batch_load_id=5 starting"), std::string::npos);
  EXPECT_EQ(file.find("info record"), std::string::npos);
  EXPECT_NE(file.find("warned " + F + "batch_load_id" + R + "=5\n"), std::string::npos);
  EXPECT_NE(file.find("system/logger_test.cpp:"), std::string::npos);
  // Started twice on one day: the second start appends to the same file.
  EXPECT_LT(file.find("warned"), file.find("batch_load_id=6 starting"));
}

TEST_F(LogFiles, RotatesAtLocalMidnightAndClosesThePreviousFile) {
  auto clock = std::make_shared<Manual_clock>(local(2026, 12, 31, 23, 59, 59));
  system_::Logger logger(options(dir_, Level::Info, clock));
  const fs::path old_file = dir_ / "tarnway-2026-12-31.txt", new_file = dir_ / "tarnway-2027-01-01.txt";
  EXPECT_EQ(logger.Current_path(), old_file.string());
  logger.Handler()->Handle(record(Level::Info, "before midnight"));

  // The wall clock may be moved only once the logger's thread is waiting on it for midnight.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->SetWall(local(2027, 1, 1, 0, 0, 1));
  // The rotation runs on the logger's own thread, so the date is polled for up to about ten
  // seconds.
  for (int i = 0; i < 1000 && logger.Current_date() != "2027-01-01"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(logger.Current_date(), "2027-01-01");
  logger.Handler()->Handle(record(Level::Info, "after midnight"));

  const std::string before = read_file(old_file), after = read_file(new_file);
  EXPECT_NE(before.find("before midnight"), std::string::npos);
  EXPECT_EQ(before.find("after midnight"), std::string::npos);
  EXPECT_NE(after.find("after midnight"), std::string::npos);
  // Each entry here is a link to a file this process has open, so a link to the old path would
  // mean its descriptor was not closed. An entry that cannot be read gives an empty path, which
  // does not match.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), old_file) << "previous day's file still open";
  }
}

TEST_F(LogFiles, UnusableDirectoryOrFileIsFatal) {
  auto clock = std::make_shared<Manual_clock>(local(2026, 4, 28, 10, 0));
  // A plain file where a parent folder is needed makes creating the folder fail.
  std::ofstream(dir_ / "plain-file") << "x";
  // A folder bearing the log file's own name lets the directory step pass and makes the opening
  // fail instead.
  fs::create_directories(dir_ / "taken" / "tarnway-2026-04-28.txt");
  struct Case {
    fs::path base;
    std::string want;
  } cases[] = {
      {dir_ / "plain-file" / "logs",
       "failed to create log directory: mkdir " + (dir_ / "plain-file" / "logs").string() + ": Not a directory"},
      {dir_ / "taken",
       "failed to open log file: open " + (dir_ / "taken").string() + "/tarnway-2026-04-28.txt: Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      system_::Logger logger(options(c.base, Level::Info, clock));
      ADD_FAILURE() << "no fatal error for " << c.base;
    } catch (const platform::Fatal_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST_F(LogFiles, FailedMidnightRotationReportsAndKeepsRunning) {
  auto clock = std::make_shared<Manual_clock>(local(2026, 4, 28, 23, 0));
  std::mutex mu;
  std::string fatal;
  auto o = options(dir_ / "logs", Level::Info, clock);
  // Called on the logger's thread. mu and fatal are declared before the logger, so they are still
  // there until its destructor has run.
  o.on_fatal = [&](const std::string& m) {
    std::lock_guard lk(mu);
    fatal = m;
  };
  system_::Logger logger(std::move(o));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // Swapping the folder for a plain file makes the next day's directory step fail, while the
  // logger itself started without trouble.
  fs::remove_all(dir_ / "logs");
  std::ofstream(dir_ / "logs") << "now a file";
  clock->SetWall(local(2026, 4, 29, 0, 0));
  // The lock is held only for the look and not during the sleep, as the callback needs it to store
  // the message.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(mu);
      if (!fatal.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(fatal, "failed to create log directory: mkdir " + (dir_ / "logs").string() + ": Not a directory");
  logger.Handler()->Handle(record(Level::Info, "dropped"));  // no file: the line is lost, nothing breaks
}

TEST_F(LogFiles, LinesFromManyThreadsNeverInterleave) {
  // A fixed time makes each line reproducible, so the expected lines can be formatted again after
  // the threads are done.
  const SysTime t0 = local(2026, 4, 28, 10, 0);
  system_::Logger logger(options(dir_, Level::Info, std::make_shared<Manual_clock>(t0)));
  auto h = logger.Handler();
  // Long lines give a write made in pieces more chance to be cut into by another thread.
  const std::string filler(3000, 'x');
  auto rec = [&](int t, int i) { return record(Level::Info, "m", {{"t", t}, {"i", i}, {"pad", filler}}, t0); };
  {
    // The threads are joined when this block ends, so all 400 lines have been handed over before
    // the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) h->Handle(rec(t, i));
      });
  }
  // The order between threads is free, so the lines are compared as a multiset: a lost, doubled or
  // mixed line still makes the two sides differ.
  std::multiset<std::string> want, got;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 100; ++i) want.insert(system_::Format_record(rec(t, i)));
  std::istringstream lines(read_file(dir_ / "tarnway-2026-04-28.txt"));
  for (std::string line; std::getline(lines, line);) got.insert(line + "\n");
  EXPECT_TRUE(got == want) << got.size() << " lines, not the 400 written";
}

}  // namespace

// The folder's mode is the file's with an execute bit beside each read bit: 0640 gives 0750 and
// 0644 gives 0755. Among the refused texts are a mode with execute bits (0777), one the owner
// cannot write with (0400), and an empty one.
TEST(LogFileMode, SettingAndFolderMode) {
  struct Case {
    std::string text;
    mode_t file, dir;
    bool ok;
  };
  for (const Case& c : {Case{"0600", 0600, 0700, true}, Case{"640", 0640, 0750, true}, Case{"0644", 0644, 0755, true},
                        Case{"0777", 0, 0, false}, Case{"0400", 0, 0, false}, Case{"rw", 0, 0, false},
                        Case{"", 0, 0, false}, Case{"06000", 0, 0, false}}) {
    if (!c.ok) {
      EXPECT_THROW(system_::Parse_log_file_mode(c.text), platform::Fatal_error) << c.text;
      continue;
    }
    EXPECT_EQ(system_::Parse_log_file_mode(c.text), c.file) << c.text;
    EXPECT_EQ(system_::Log_dir_mode(c.file), c.dir) << c.text;
  }
}

TEST(LogClip, ClientTextsAreCutAtACharacterBoundary) {
  EXPECT_EQ(slog::Clip("short"), "short");
  // The default limit is 256 bytes, and the number in the mark is the length of the whole text,
  // not of the part left out.
  EXPECT_EQ(slog::Clip(std::string(300, 'a')), std::string(256, 'a') + "…(300 bytes)");
  // A two-byte character across the cut is left out whole.
  EXPECT_EQ(slog::Clip("abc\xc3\xa9xyz", 4), "abc…(8 bytes)");
}
