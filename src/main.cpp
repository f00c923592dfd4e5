// The service process. Until the start-up sequence is in place it serves the
// service with every procedure unimplemented.
#include <memory>

#include "gen/etl_load/v1/etl_loadv1connect/etl_load.connect.h"
#include "serving/serve.h"

int main() {
  auto impl = std::make_shared<etl_load::v1::etl_loadv1connect::UnimplementedEtlLoadServiceHandler>();
  return serving::Serve(impl, [] {});
}
