#include "serving/serve.h"

#include "platform/env.h"
#include "platform/http/mux.h"
#include "platform/http/serve.h"

namespace serving {

namespace http = platform::http;

namespace {
std::string env(const char* name) { return platform::env::Get(name); }
}  // namespace

http::Handler Build_handler(std::shared_ptr<etl_load::v1::etl_loadv1connect::EtlLoadServiceHandler> impl,
                            const std::string& web_root) {
  auto mux = std::make_shared<http::Mux>();
  auto [prefix, service] = etl_load::v1::etl_loadv1connect::NewEtlLoadServiceHandler(std::move(impl));
  mux->Handle(prefix, std::move(service));
  if (!web_root.empty()) mux->Handle("/", http::FileServer(web_root));
  return http::Cors([mux](http::ResponseWriter& w, http::Request& r) { mux->Serve(w, r); });
}

int Serve(std::shared_ptr<etl_load::v1::etl_loadv1connect::EtlLoadServiceHandler> impl,
          const std::function<void()>& cleanup, Options options) {
  http::ServeOptions so;
  so.addr = env("LISTEN_ADDR");
  so.shutdown_timeout = options.shutdown_timeout;
  return http::ServeUntilSignal(Build_handler(std::move(impl), env("WEB_ROOT_DIR")), cleanup, so);
}

}  // namespace serving
