/*
 * Forwards each order to the starter table of the running daemon object; while there is none, the
 * order is silently dropped.
 */
#include "startd/DaemonWideOrders.h"

#include "startd/Startd.h"

namespace {
StarterTable *table() { return Startd::theStartd ? &Startd::theStartd->starterTable() : nullptr; }
}  // namespace

namespace DaemonWideOrders {
// Kind 0 is the ordinary drain.
void drain() {
    if (StarterTable *t = table()) t->drain(0);
}
void resume() {
    if (StarterTable *t = table()) t->resume();
}
void flush() {
    if (StarterTable *t = table()) t->flush();
}
void suspend() {
    if (StarterTable *t = table()) t->suspend();
}
}  // namespace DaemonWideOrders
