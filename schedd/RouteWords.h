// The route words of the streams whose objects this daemon writes with
// fields of its own: source kind 2 (this daemon), the target kind and the
// transaction code, as the route-flag word of the transaction or file in
// progress carries them.
#pragma once

#include <cstdint>

#include "runtime/stream/ZqStream.h"

namespace ScheddRoute {
// Job-queue records (target kind 6, no code).
constexpr uint32_t JOB_QUEUE = RouteContext::JOB_QUEUE;
// The full job list to the central manager (SendAllJobs, code 25).
constexpr uint32_t ALL_JOBS_TO_CM = 0x23000019;
// Answers to queries (code 31).
constexpr uint32_t QUERY_ANSWER = 0x2100001f;
}  // namespace ScheddRoute
