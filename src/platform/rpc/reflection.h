// gRPC server reflection (grpc.reflection.v1 and v1alpha) over the generated
// descriptor pool, so that grpcurl and buf curl need no schema file. Speaks
// gRPC and the Connect streaming protocol with the proto codec; messages are
// answered one by one as they arrive (over HTTP/2 the request body is read
// while the response goes out).
#pragma once

#include <string>
#include <vector>

#include "platform/http/handler.h"

namespace platform::rpc {

// The services listed by list_services (full names).
struct ReflectionHandlers {
  std::string v1_prefix,
      v1alpha_prefix;  // "/grpc.reflection.v1.ServerReflection/"
  http::Handler v1, v1alpha;
};
ReflectionHandlers NewReflectionHandlers(std::vector<std::string> services);

// True for a path a reflection handler serves: its body is read as it comes.
bool IsReflectionPath(std::string_view path);

}  // namespace platform::rpc
