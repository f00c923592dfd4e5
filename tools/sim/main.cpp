// tarnway-sim: the identity, Business Central and Power BI stand-in as a
// process. Prints "listening on HOST:PORT" once bound, serves until SIGINT
// or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "tools/sim/sim.h"

namespace {

// The literal ends in a NUL, which fputs and %s depend on when they are handed kUsage.data().
// Option names and limits are repeated here by hand, so a change in main needs one here too.
constexpr std::string_view kUsage = R"(usage: tarnway-sim [options]
  --listen HOST:PORT        address to serve (default 127.0.0.1:0, any free port)
  --rows N                  rows of the largest tables (default 200)
  --flat                    every table gets --rows rows (default: skewed, a few big ledgers)
  --table-rows NAME=N       rows of one table (repeatable)
  --seed S                  data seed (default 1)
  --page-size N             largest page served (default 20000)
  --mutate-fraction F       share of rows one mutation tick changes (default 0.05)
  --tick-every SECONDS      advance the mutation clock on its own (default: only on POST /_sim/mutate)
  --client-secret TEXT      the secret the token endpoint accepts (default sim-secret)
  --token-lifetime SECONDS  expires_in of issued tokens (default 3599)
  --pbi-id-header NAME      RequestId, x-ms-request-id, Location, Location/, all or none
  --pbi-unknown-polls N     status polls answered Unknown (default 2)
  --pbi-final STATUS        final refresh status (default Completed)
  --fault KIND[:KEY=VALUE,...]  repeatable; kinds: status slow hang reset
                            malformed_json not_object missing_value wrong_type
                            empty_first_page foreign_next_link gzip_cut gzip_corrupt;
                            keys: face target status retry_after delay_ms mid_body
                            skip count host
Shaping, as a remote Business Central (all off by default):
  --latency-ms N            every Business Central answer starts N ms after its request
                            (token and Power BI answers are not delayed)
  --bandwidth-mbit N        page bodies of all connections together at most N Mbit/s
  --rows-per-second N       a page of R rows takes R/N s to produce, per request
  --max-in-flight N         page requests of one bearer token answered at once;
                            one more gets 429 with Retry-After
  --retry-after S           Retry-After of the --max-in-flight 429s (default 1)
  --rate-limit N/SECONDS    page requests of one token within SECONDS (e.g. 600/60);
                            one more gets 429, Retry-After until the oldest leaves
  --gzip                    gzip pages when Accept-Encoding names gzip
  --io-threads N            server I/O threads (default 2)
  --verbose                 log every request
)";

// Succeeds only if the number uses up the whole text: "20k" and "" fail, and a value outside int64
// does too. The range of each option is checked by its own branch.
bool to_int(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Status 2 marks a bad command line; main returns 1 when the simulator cannot start.
int usage_error(const std::string& msg) {
  std::fprintf(stderr, "tarnway-sim: %s\n%s", msg.c_str(), kUsage.data());
  return 2;
}

}  // namespace

// Options are collected into one sim::Options and checked as they are read, so the first bad one
// ends the process before anything is bound. A repeated option overwrites its earlier value,
// except --fault, which appends, and --table-rows, which adds an entry for each name.
int main(int argc, char** argv) {
  sim::Options o;
  o.quiet = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument by advancing i, so the loop does not see it again. It takes whatever
    // follows: "--rows --flat" makes "--flat" the value, which to_int then refuses.
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    int64_t n = 0;
    // Options without a value must stay above the branch that calls value(v). That call consumes
    // an argument for every name reaching it, so a flag tested further down would swallow its
    // neighbour.
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (a == "--flat") {
      o.model.distribution = sim::Distribution::Flat;
    } else if (a == "--verbose") {
      o.quiet = false;
    } else if (a == "--gzip") {
      o.shaping.gzip = true;
    } else if (!value(v)) {
      // The value is fetched before the name is recognised, so an unknown option in last place is
      // reported here as lacking a value; elsewhere it reaches the final branch.
      return usage_error("missing value for " + std::string(a));
    } else if (a == "--listen") {
      o.listen = std::string(v);
    } else if (a == "--rows") {
      if (!to_int(v, n) || n < 0) return usage_error("bad --rows");
      o.model.rows = n;
    } else if (a == "--table-rows") {
      // The name is not checked against the catalogue. Model::Initial_rows looks it up by API name
      // and then by database table name, so a name that is neither has no effect. Zero rows are
      // allowed.
      size_t eq = v.find('=');
      if (eq == std::string_view::npos || !to_int(v.substr(eq + 1), n) || n < 0) return usage_error("bad --table-rows");
      o.model.table_rows[std::string(v.substr(0, eq))] = n;
    } else if (a == "--seed") {
      // A negative seed wraps to unsigned: -1 becomes 2^64 - 1.
      if (!to_int(v, n)) return usage_error("bad --seed");
      o.model.seed = uint64_t(n);
    } else if (a == "--page-size") {
      if (!to_int(v, n) || n < 1 || n > 1'000'000) return usage_error("bad --page-size");
      o.page_size = int(n);
    } else if (a == "--mutate-fraction") {
      // strtod needs a terminated string, hence the copy. If end is not at the end of the text,
      // something like "0.1x" was given.
      char* end = nullptr;
      std::string s(v);
      double f = std::strtod(s.c_str(), &end);
      // The range test is written as a negation so that NaN, for which every comparison is false,
      // is refused as well.
      if (end != s.c_str() + s.size() || !(f >= 0 && f <= 1)) return usage_error("bad --mutate-fraction");
      o.model.mutate_fraction = f;
    } else if (a == "--tick-every") {
      if (!to_int(v, n) || n < 1 || n > 86400) return usage_error("bad --tick-every");
      o.tick_every = std::chrono::seconds(n);
    } else if (a == "--client-secret") {
      o.client_secret = std::string(v);
    } else if (a == "--token-lifetime") {
      if (!to_int(v, n) || n < 1 || n > 86400) return usage_error("bad --token-lifetime");
      o.token_lifetime_s = int(n);
    } else if (a == "--pbi-id-header") {
      // The match is exact, and "Location" and "Location/" are two different choices.
      if (v != "RequestId" && v != "x-ms-request-id" && v != "Location" && v != "Location/" && v != "all" &&
          v != "none")
        return usage_error("bad --pbi-id-header");
      o.pbi.id_header = std::string(v);
    } else if (a == "--pbi-unknown-polls") {
      if (!to_int(v, n) || n < 0 || n > 1000) return usage_error("bad --pbi-unknown-polls");
      o.pbi.unknown_polls = int(n);
    } else if (a == "--pbi-final") {
      o.pbi.final_status = std::string(v);
    } else if (a == "--fault") {
      // Faults keep their command-line order in o.faults.
      auto f = sim::Parse_fault(v);
      if (!f) return usage_error(f.error().message());
      o.faults.push_back(std::move(*f));
    } else if (a == "--latency-ms") {
      if (!to_int(v, n) || n < 0 || n > 600'000) return usage_error("bad --latency-ms");
      o.shaping.latency_ms = int(n);
    } else if (a == "--bandwidth-mbit") {
      char* end = nullptr;
      std::string s(v);
      double f = std::strtod(s.c_str(), &end);
      // Zero is refused here, and the upper limit also keeps out "inf".
      if (s.empty() || end != s.c_str() + s.size() || !(f > 0 && f <= 1e6)) return usage_error("bad --bandwidth-mbit");
      o.shaping.bandwidth_mbit = f;
    } else if (a == "--rows-per-second") {
      if (!to_int(v, n) || n < 1) return usage_error("bad --rows-per-second");
      o.shaping.rows_per_second = n;
    } else if (a == "--max-in-flight") {
      if (!to_int(v, n) || n < 1 || n > 100'000) return usage_error("bad --max-in-flight");
      o.shaping.max_in_flight = int(n);
    } else if (a == "--retry-after") {
      if (!to_int(v, n) || n < 0 || n > 86400) return usage_error("bad --retry-after");
      o.shaping.retry_after_s = int(n);
    } else if (a == "--rate-limit") {
      if (auto e = sim::Parse_rate_limit(v, o.shaping)) return usage_error(e.message());
    } else if (a == "--io-threads") {
      if (!to_int(v, n) || n < 1 || n > 64) return usage_error("bad --io-threads");
      o.io_threads = int(n);
    } else {
      return usage_error("unknown option " + std::string(a));
    }
  }

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit this mask. If a thread were started earlier with the signals open, one of
  // them could be delivered there and end the process by its default action instead of waking
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection the client has closed would otherwise raise SIGPIPE and kill the
  // process; ignored, the write fails with an error.
  signal(SIGPIPE, SIG_IGN);

  // o is moved from here and must not be read afterwards.
  auto s = sim::Simulator::Start(std::move(o));
  if (!s) {
    std::fprintf(stderr, "tarnway-sim: %s\n", s.error().message().c_str());
    return 1;
  }
  // The address is asked of the running simulator, not taken from the options, because with the
  // default port 0 the real port is known only after binding.
  std::printf("listening on %s\n", (*s)->Addr().c_str());
  // When stdout is a pipe it is buffered in full, so without the flush a program waiting for this
  // line would wait forever.
  std::fflush(stdout);
  int sig = 0;
  // A stop signal that arrived during startup stays pending under the mask and is picked up here
  // at once.
  sigwait(&stop, &sig);
  slog::Info("tarnway-sim stopping", {{"signal", sig}});
  s->reset();
  return 0;
}
