/*
 * Holds the guard behind a lock and hands out shared ownership, so a guard in use outlives its
 * replacement by setGuard().
 */
#include "runtime/net/TransportGuard.h"

#include <mutex>

namespace Connection {
namespace {
std::mutex guardLock;
std::shared_ptr<TransportGuard> current;
}  // namespace

void setGuard(std::shared_ptr<TransportGuard> g) {
    std::lock_guard<std::mutex> lock(guardLock);
    current = std::move(g);
}

std::shared_ptr<TransportGuard> guard() {
    std::lock_guard<std::mutex> lock(guardLock);
    return current;
}
}  // namespace Connection
