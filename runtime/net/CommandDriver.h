// CommandDriver<T>::run: the command-table handler for the inbound class T.
// It makes the transaction, counts it on the peer, asks the sender filter,
// runs it and reports whether the stream may carry the next request.
#pragma once

#include "runtime/base/Log.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/TransAction.h"
#include "runtime/net/TransActionCounter.h"
#include "runtime/sync/Thread.h"

template <class CMD>
struct CommandDriver {
    static int run(ZqStream &stream, Machine *peer, void *data) {
        static const char *const label = __PRETTY_FUNCTION__;
        CMD *t = new CMD(stream, peer);
        traceTransactionRef(label, t, t->get_ref(nullptr), true);
        t->data = data;
        TransActionCounter &counter = TransActionCounter::of(peer);
        counter.incrData(TransActionCounter::kReceived);
        int result;
        if (t->commandFilter()) {
            dprintfx(0x88, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
                     programName());
            result = refusedRequestSkipped(stream);
        } else {
            while (!t->reExecute()) {
            }
            Thread::loseControl();
            if (t->status() == 0) {
                counter.incrData(TransActionCounter::kFailed);
                result = 0;
            } else {
                result = streamUsable(stream) ? 1 : 0;
            }
        }
        traceTransactionRef(label, t, t->display_ref() - 1, false);
        t->rel_ref(nullptr);
        return result;
    }

  private:
    // The request of a refused transaction is left unread; its record is
    // dropped so that the next request starts where it should.
    static int refusedRequestSkipped(ZqStream &stream) {
        auto *c = dynamic_cast<ConnectionStream *>(&stream);
        if (c) return c->skipRequest() && c->usable() ? 1 : 0;
        return streamUsable(stream) ? 1 : 0;
    }
};
