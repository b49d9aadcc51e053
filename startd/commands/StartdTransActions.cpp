/*
 * Turns commands away, by answering 1, once the existing daemon object is shutting down.
 */
#include "startd/commands/StartdTransActions.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/CommandTable.h"
#include "startd/Startd.h"

int InboundStartd::commandFilter() {
    return Startd::theStartd && Startd::theStartd->shuttingDown() ? 1 : 0;
}

