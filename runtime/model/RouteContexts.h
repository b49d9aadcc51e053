// The route-context words that decide how a model object is written: the
// route-flag word of the transaction or file in progress (source kind in
// bits 28-31, target kind in bits 24-27, transaction code in the low 24),
// as the stream carries it while the object travels.
#pragma once

#include <cstdint>

#include "runtime/stream/ZqStream.h"

namespace RouteContext {
// Answers to job queries (code 31) and to the job-queue daemon query (147).
constexpr uint32_t QUERY = 0x2100001f;
constexpr uint32_t QUERY_ANSWER_FROM_RESMGR = 0xc100001f;
constexpr uint32_t SCHEDD_QUERY_ANSWER_FROM_RESMGR = 0xc1000093;
// The full job list to the central manager (SendAllJobs, code 25).
constexpr uint32_t SEND_ALL_JOBS = 0x23000019;
// A job built for the local start on an execution daemon (code 3).
constexpr uint32_t LOCAL_START = 0x24000003;
// The job-queue daemon to a starter: the credentials (81) and the job (88).
constexpr uint32_t CREDENTIALS_TO_STARTER = 0x25000051;
constexpr uint32_t JOB_TO_STARTER = 0x25000058;
// The mask of every word from the central manager (source kind 3).
constexpr uint32_t FROM_CM_MASK = 0xf0000000;
constexpr uint32_t FROM_CM = 0x30000000;
// The step of LocalResourcesTx (109) from the central manager.
constexpr uint32_t LOCAL_RESOURCES_FROM_CM = 0x3200006d;
// Machine reports of an execution daemon (StartdInfo, 20) to the central
// manager and to the resource manager.
constexpr uint32_t STARTD_INFO_TO_CM = 0x43000014;
constexpr uint32_t STARTD_INFO_TO_RESMGR = 0x4c000014;
}  // namespace RouteContext
