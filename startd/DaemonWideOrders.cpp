#include "startd/DaemonWideOrders.h"

#include "runtime/base/Log.h"
#include "startd/Startd.h"

// The drain is the one the daemon already uses for its own failures. The
// others need the starter table to vacate, stop and continue its steps and
// to clear its marks, which it cannot do yet: they are refused, so that
// the machine never shows a state it is not in.
namespace {
void refuse(const char *order) {
    dprintfx(D::ALWAYS,
             "%s: The %s order is not carried out: the starter table cannot %s the whole "
             "daemon yet.\n",
             programName(), order, order);
}
}  // namespace

namespace DaemonWideOrders {
void drain() {
    if (Startd *d = Startd::theStartd) d->drain();
}
void resume() { refuse("resume"); }
void flush() { refuse("flush"); }
void suspend() { refuse("suspend"); }
}  // namespace DaemonWideOrders
