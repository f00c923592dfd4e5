// etl_schedule.v1.EtlScheduleService: the built-in schedules, read only, over
// Connect, gRPC and gRPC-Web beside the load service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "etl_schedule/v1/etl_schedule.pb.h"
#include "platform/http/handler.h"
#include "platform/rpc/handler.h"
#include "streamer/schedule_status.h"

namespace streamer {

inline constexpr std::string_view EtlScheduleServiceName = "etl_schedule.v1.EtlScheduleService";
inline constexpr std::string_view EtlScheduleServiceGetSchedulesProcedure =
    "/etl_schedule.v1.EtlScheduleService/GetSchedules";

// The service path prefix "/etl_schedule.v1.EtlScheduleService/" and its
// handler: GetSchedules answers what `status` tells at the time of the call,
// any other path under the prefix answers 404.
std::pair<std::string, platform::http::Handler> New_schedule_service_handler(
    std::function<Scheduler_status()> status, platform::rpc::HandlerOptions options = {});

// The answer of GetSchedules for a scheduler's status.
etl_schedule::v1::GetSchedulesResponse Schedules_response(const Scheduler_status& s);

}  // namespace streamer
