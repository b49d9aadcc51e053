// The master's orders to the whole execution daemon: drain (no new step),
// flush (no new step, the running ones vacated), suspend (the running
// steps stopped) and resume (each of those undone). They act on the
// starter table's daemon-wide state word, which the machine's state word
// shows.
#pragma once

namespace DaemonWideOrders {
void drain();
void resume();
void flush();
void suspend();
}  // namespace DaemonWideOrders
