/*
 * Keeps listeners, signals and requests on the dispatcher's thread, so nothing here takes a lock.
 * startListener opens a socket and registers its descriptor; once that is ready, listenerReady
 * serves what has arrived and registers the descriptor again. While a request is being served, the
 * dispatcher gets to nothing else.
 */
#include "runtime/process/ZqSingleNetProcess.h"

#include <sys/socket.h>

#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/Connection.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Process.h"
#include "runtime/process/SignalThread.h"
#include "runtime/process/SingleThread.h"
#include "runtime/process/Timer.h"

ZqSingleNetProcess::ZqSingleNetProcess(int kind) : NetProcess(kind) {
    singleThreaded_ = true;
    TimerMgr::instance().setThreaded(false);
    ProcessMgr::instance().setThreaded(false);
}

ZqSingleNetProcess::~ZqSingleNetProcess() = default;

int ZqSingleNetProcess::initialize(int argc, char **argv) {
    int rc = NetProcess::initialize(argc, argv);
    CommandTable::instance().init();
    return rc;
}

void ZqSingleNetProcess::startThreads() {
    startStreamConnectionThread();
    startDgramConnectionThread();
    enableUnixConnection();
    enableUnixDgramConnection();
}

void ZqSingleNetProcess::shutdown() {
    closeListeners();
    SingleThread::stop(0);
}

void ZqSingleNetProcess::startSignalDelivery() {
    SignalThread::ignoreBrokenPipe();
    SignalThread::setChildHandler([] { ProcessMgr::instance().reap(); });
    int rc = SingleThread::initSignals();
    if (rc < 0)
        dprintfx(D::ALWAYS, "%s: Unable to receive signals: %s.\n", myName(), strerror(-rc));
}

int ZqSingleNetProcess::serve() { return SingleThread::dispatcher(); }

int ZqSingleNetProcess::startListener(ListenInfo *info) {
    int rc = info->fd() >= 0 ? 0 : info->open();
    // The swap fails when the listener has already left kNotStarted, for instance because it was
    // cancelled. The start then counts as a failed open with -ECANCELED, and the descriptor is not
    // registered.
    if (rc == 0 && !info->compare_and_swap(ListenInfo::kNotStarted, ListenInfo::kListening))
        rc = -ECANCELED;
    handleOpenReturn(rc != 0);
    if (rc < 0) {
        dprintfx(D::ALWAYS, "%s: Cannot listen on %s: %s.\n", myName(), info->identity().c_str(),
                 strerror(-rc));
        return rc;
    }
    SingleThread::registerFd(info->fd(), [this, info](int) { listenerReady(info); });
    return 0;
}

void ZqSingleNetProcess::listenerReady(ListenInfo *info) {
    if (info->state() != ListenInfo::kListening) return;
    if (info->isDatagram()) {
        Connection::serveDatagram(*info);
    } else {
        int fd = accept4(info->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Connection::Limits l = Connection::limits();
            // Serving blocks the one thread there is, so both time-outs are set first to bound
            // each wait on a stalled peer.
            Socket::setTimeouts(fd, l.receiveTimeoutMs, l.sendTimeoutMs);
            ConnectionStream s(info->transportFor(fd));
            s.socketType = info->socketType;
            Connection::serve(s);
        }
    }
    // Serving may have led to shutdown, which closes the listeners, so state and descriptor are
    // checked again. A failed accept also arrives here, and listening simply goes on.
    if (info->state() == ListenInfo::kListening && info->fd() >= 0)
        SingleThread::registerFd(info->fd(), [this, info](int) { listenerReady(info); });
}
