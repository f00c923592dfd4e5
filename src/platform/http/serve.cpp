#include "platform/http/serve.h"

#include <cstdio>

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <optional>
#include <thread>

#include "platform/log.h"

namespace platform::http {

namespace {

// Many idle keep-alive connections must not run the process out of descriptors.
void raise_fd_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Large answers and bodies (a megabyte and up) get pages of their own, which
// go back to the system as soon as they are freed. Left to itself, glibc
// raises this threshold after the first such free, and later ones stay in
// its heaps: a burst of large answers would stay resident.
void large_blocks_return_at_once() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace

int ServeUntilSignal(Handler handler, const std::function<void()>& cleanup, ServeOptions options) {
  std::string addr = options.addr.empty() ? ":8080" : options.addr;
  raise_fd_limit();
  large_blocks_return_at_once();

  boost::asio::io_context sig_io;
  boost::asio::signal_set quit(sig_io, SIGINT, SIGTERM);
  boost::asio::signal_set hup(sig_io, SIGHUP);
  std::optional<std::thread> shutdown_task;
  {
    Server srv(std::move(handler), options.server);

    // The first signal starts the shutdown; later ones change nothing.
    std::function<void(const boost::system::error_code&, int)> on_signal;
    on_signal = [&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!shutdown_task) {
        shutdown_task.emplace([&srv, timeout = options.shutdown_timeout] {
          slog::Info("shutting down \u2014 waiting for active requests to finish...");
          auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
          CancelOnExit release{cancel};
          if (Error err = srv.Shutdown(ctx)) slog::Printf("server shutdown error: {}", err.message());
        });
      }
      quit.async_wait(on_signal);
    };
    quit.async_wait(on_signal);
    std::function<void(const boost::system::error_code&, int)> on_hup;
    on_hup = [&](const boost::system::error_code& ec, int) {
      if (ec) return;
      slog::Info("SIGHUP: reloading");
      try {
        if (options.on_reload) options.on_reload();
      } catch (const std::exception& e) {
        slog::Error("reload failed", {{"error", std::string(e.what())}});
      }
      hup.async_wait(on_hup);
    };
    hup.async_wait(on_hup);
    std::thread sig_thread([&] { sig_io.run(); });
    struct StopSignals {
      boost::asio::io_context& io;
      std::thread& t;
      void stop() {
        io.stop();
        if (t.joinable()) t.join();
      }
      ~StopSignals() { stop(); }
    } stop_signals{sig_io, sig_thread};

    slog::Printf("listening on {}", addr);
    Error err = srv.Listen(addr);
    if (!err) err = srv.Serve();
    if (err && !err.Is(ErrServerClosed())) {
      slog::Printf("server error: {}", err.message());
      std::fprintf(stderr, "server error: %s\n", err.message().c_str());  // the log file alone goes unseen
      stop_signals.stop();
      if (shutdown_task) shutdown_task->join();
      return 1;
    }
    // Served until a signal: wait for the shutdown task to finish. The signal
    // thread sets shutdown_task, and the task can close the server before the
    // optional reads as set here: joining that thread first makes it visible
    // (else a running task was left unjoined, and the exit aborted).
    stop_signals.stop();
    if (shutdown_task) shutdown_task->join();
    if (options.before_close) options.before_close();
    // Leaving this scope closes what is left and waits for its handlers.
  }
  if (cleanup) cleanup();
  return 0;
}

}  // namespace platform::http
