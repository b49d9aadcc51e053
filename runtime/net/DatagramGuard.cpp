/*
 * Keeps the process's datagram guard behind one mutex and hands each reader its own shared
 * reference, so replacing the guard leaves one in use alive.
 */
#include "runtime/net/DatagramGuard.h"

#include <mutex>

namespace Connection {
namespace {
std::mutex guardLock;
std::shared_ptr<DatagramGuard> current;
}  // namespace

void setDatagramGuard(std::shared_ptr<DatagramGuard> g) {
    std::lock_guard<std::mutex> lock(guardLock);
    current = std::move(g);
}

std::shared_ptr<DatagramGuard> datagramGuard() {
    std::lock_guard<std::mutex> lock(guardLock);
    return current;
}
}  // namespace Connection
