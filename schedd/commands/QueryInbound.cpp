/*
 * Answers two kinds of client request: queries for jobs, and the fetch of a history file. A query
 * passes four checks in turn (readable parameters, a known user id, the matching name, the
 * identity the connection proved) before its flags pick a query method. That method collects
 * referenced job records, and sendJobs streams them and drops the references; enableRoute decides
 * by parms_ and stepIds_ which steps go along. The history request first settles an answer code,
 * and sends the file only when that code is 1.
 */
#include "schedd/commands/QueryInbound.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/RouteContexts.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/security/CredHalvane.h"
#include "runtime/security/UserDatabase.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "runtime/sync/Thread.h"
#include "schedd/ScheddJob.h"
#include "schedd/commands/AdminInbound.h"

namespace {
constexpr uint64_t kQuery = D::JOBFLOW;

bool contains(const std::vector<string> &list, const string &value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The job id of a step id (host.number.step): the id cut at its last '.'.
string jobIdOf(const string &stepId) {
    // "h.12.3" gives "h.12"; an id without a dot comes back whole.
    const int dot = stepId.rfind('.');
    return dot < 0 ? stepId : stepId.substr(0, dot);
}

// Every reply, a refusal too, ends with the ending integer.
int endReply(ZqStream &s) {
    s.encode();
    return LmDaemon::sendEndingInteger(s);
}
}  // namespace

QueryInboundTransaction::~QueryInboundTransaction() {
    // The parameters live as long as the transaction, because enableRoute still reads them while
    // jobs are streamed.
    if (parms_) parms_->deallocate();
}

bool QueryInboundTransaction::requesterProved() {
    const PeerIdentity &peer = currentPeerIdentity();
    // The id and name in the request may agree with each other and still not be the sender's, so
    // the id must also equal the one the connection proved. A request for 501 on a connection
    // proved as 502 is refused, and so is one on a connection without a user.
    if (peer.isUser() && static_cast<int>(peer.uid) == parms_->userId) return true;
    dprintfx(D::ALWAYS, "QUERY: The request names user id %d, but the connection proved %s.\n",
             parms_->userId,
             peer.isUser() ? string::format("user id %d", static_cast<int>(peer.uid)).c_str()
                           : "no user");
    return false;
}

void QueryInboundTransaction::do_command() {
    ZqStream &s = stream();
    dprintfx(D::COMMAND, "@@@ Query\n");
    s.decode();
    Element *element = nullptr;
    status_ = Element::route_decode(s, element);
    // The type is tested before the cast below; an element of another type is freed here and then
    // handled like a failed read.
    if (status_ && element && element->sub_type() != ZQ_TYPE_QUERY_PARMS) {
        element->deallocate();
        element = nullptr;
    }
    if (!status_ || !element) {
        status_ = 0;
        dprintfx(D::ALWAYS, "QUERY: Cannot receive command parameters.\n");
        endReply(s);
        dprintfx(kQuery, "QUERY: Completed request from user %s.\n", "");
        return;
    }
    parms_ = static_cast<QueryParms *>(element);
    UserEntry local;
    // Negative ids are turned away before the cast, which would make a large valid-looking number
    // of them.
    if (parms_->userId < 0 || lookUpUserById(static_cast<uid_t>(parms_->userId), local) != 0) {
        dprintfx(D::ALWAYS, "QUERY: Invalid userid %d specified for zqrq.\n", parms_->userId);
        endReply(s);
        return;
    }
    if (!(local.name == parms_->userName)) {
        dprintfx(D::ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n",
                 parms_->userName.c_str(), local.name.c_str(), parms_->userId);
        endReply(s);
        return;
    }
    if (!requesterProved()) {
        endReply(s);
        return;
    }
    const int flags = parms_->flags;
    const char *user = parms_->userName.c_str();
    // The order of the tests ranks the flags when several are set: ALL wins over ids, and ids win
    // over users.
    if (flags & QueryParms::ALL) {
        dprintfx(kQuery, "QUERY: Starting QUERY_ALL from user %d (%s).\n", parms_->userId, user);
        queryAll();
    } else if (flags & (QueryParms::BY_JOB_ID | QueryParms::BY_STEP_ID)) {
        dprintfx(kQuery, "QUERY: Starting QUERY_ID from user %d (%s).\n", parms_->userId, user);
        queryById();
    } else if (flags & QueryParms::BY_USER) {
        dprintfx(kQuery, "QUERY: Starting QUERY from user %d (%s).\n", parms_->userId, user);
        queryByUser();
    } else {
        dprintfx(D::ALWAYS, "QUERY: Unknown query command type.\n");
        endReply(s);
    }
    dprintfx(kQuery, "QUERY: Completed request from user %s.\n", user);
}

void QueryInboundTransaction::sendJobs(const std::vector<ScheddJob *> &jobs, const char *label) {
    ZqStream &s = stream();
    s.encode();
    for (ScheddJob *record : jobs) {
        // Each record arrives with a reference, dropped here once the job is out. The shared lock
        // is held over the whole routing, so that no holder of the write lock changes the job
        // halfway; a record without a job sends nothing but is still released.
        record->ShareLock(label);
        s.routeContext = RouteContext::QUERY;
        Element *job = record->job();
        if (job) s.route(job);
        record->UnLock(label);
        record->rel_jobRef(label);
    }
}

void QueryInboundTransaction::queryAll() {
    static const char *const label = "LmDaemon::queryAllCmd";
    LmDaemon *d = LmDaemon::theLmDaemon;
    // A null filter selects all jobs. Without a daemon the reply is just the ending integer.
    if (d) sendJobs(d->registry().selectJobs(nullptr, label), label);
    endReply(stream());
}

void QueryInboundTransaction::queryByUser() {
    static const char *const label = "LmDaemon::queryCmd";
    LmDaemon *d = LmDaemon::theLmDaemon;
    const std::vector<string> &users = parms_->users;
    if (d)
        sendJobs(d->registry().selectJobs(
                     [&users](ScheddJob *r) { return contains(users, r->job()->userName()); },
                     label),
                 label);
    endReply(stream());
}

void QueryInboundTransaction::queryById() {
    static const char *const label = "LmDaemon::queryIdCmd";
    LmDaemon *d = LmDaemon::theLmDaemon;
    const std::vector<string> jobIds = parms_->jobIds;
    // An id that names no job is left out, and the requester gets no error for it. The records
    // found are released by sendJobs.
    auto findAll = [d](const std::vector<string> &ids) {
        std::vector<ScheddJob *> found;
        for (const string &id : ids) {
            string key = id;
            dprintfx(kQuery, "QUERY: Looking for jobid %s.\n", id.c_str());
            if (ScheddJob *r = d ? d->registry().findJob(key) : nullptr) {
                dprintfx(kQuery, "QUERY: Found job %s.\n", id.c_str());
                found.push_back(r);
            }
        }
        return found;
    };
    if (parms_->flags & QueryParms::BY_JOB_ID) {
        dprintfx(kQuery, "QUERY: Starting QUERY_JOBID.\n");
        sendJobs(findAll(jobIds), label);
    }
    stepIds_ = parms_->stepIds;
    // With the job flag still set, enableRoute would let every step through.
    if (parms_->flags & QueryParms::BY_STEP_ID) {
        // From here on enableRoute picks the named steps.
        parms_->flags &= ~QueryParms::BY_JOB_ID;
        dprintfx(kQuery, "QUERY: Starting QUERY_STEPID.\n");
        std::vector<string> viaSteps;
        // Each job is looked up once, and those in jobIds are skipped. With both flags, jobIds h.5
        // and stepIds h.5.0, h.7.1 and h.7.2, the first pass sends h.5 with all its steps;
        // viaSteps then holds only h.7, which goes out with steps 1 and 2.
        for (const string &stepId : stepIds_) {
            string jobId = jobIdOf(stepId);
            if (!contains(jobIds, jobId) && !contains(viaSteps, jobId)) viaSteps.push_back(jobId);
        }
        sendJobs(findAll(viaSteps), label);
    }
    endReply(stream());
}

int QueryInboundTransaction::enableRoute(Element *element) {
    if (!parms_ || !element) return 1;
    const int flags = parms_->flags;
    if (flags & (QueryParms::ALL | QueryParms::BY_JOB_ID | QueryParms::BY_USER)) return 1;
    if (!(flags & QueryParms::BY_STEP_ID)) {
        dprintfx(D::ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
        return 1;
    }
    // Whatever is not a step passes, so the job itself still goes out around its chosen steps; 0
    // holds a step back.
    if (element->sub_type() != ZQ_TYPE_STEP) return 1;
    return contains(stepIds_, static_cast<Step *>(element)->id()) ? 1 : 0;
}

int QueryInboundTransaction::validateFailure() {
    dprintfx(D::GENERAL, "QUERY: Validation check failed, returning ack. \n");
    status_ = send_ack(1);
    if (!status_) dprintfx(D::ALWAYS, "QUERY: Unable to send ack. \n");
    return status_;
}

void GetHistoryInboundTransaction::do_command() {
    ZqStream &s = stream();
    dprintfx(D::COMMAND, "@@@ GET_HISTORY\n");
    // The files are the cluster's accounting: only an administrator that
    // the connection proved may have them, whatever the security setting.
    const PeerIdentity &peer = currentPeerIdentity();
    UserEntry who;
    // The proved uid must also have an account here. With CredHalvane configured its group test
    // decides, otherwise the administrator names do.
    bool authorised = peer.isUser() && lookUpUserById(peer.uid, who) == 0 &&
                      (CredHalvane::configured() ? CredHalvane::userInSecAdminGroup(peer)
                                                 : isClusterAdministrator(who.name));
    if (!authorised) dprintfx(D::ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
    int kind = 0;
    s.decode();
    // The kind is read only from peers above version 89; for the others it stays 0, which selects
    // the job history.
    if (Thread::origin_thread()->peerVersion() > 89 && !s.route(kind)) {
        status_ = 0;
        return;
    }
    LmDaemon *d = LmDaemon::theLmDaemon;
    std::shared_ptr<HistoryFile> file;
    // -3 stands until the user is authorised and -2 means there is no file; otherwise init() gives
    // the answer, where 1 lets the file go out and -1 means it is empty.
    int answer = -3;
    if (authorised) {
        if (kind) {
            dprintfx(0x100100000ULL, "GET_HISTORY(RES): get reservation history file.\n");
            if (d) file = d->reservationHistoryFile();
        } else {
            dprintfx(D::JOBFLOW, "GET_HISTORY: get job history file.\n");
            if (d) file = d->jobHistoryFile();
        }
        answer = file ? file->init() : -2;
    }
    int truncate = 0, ack = 0;
    if (answer != 1) {
        status_ = LmDaemon::send_ack(s, answer);
        if (answer == -2) dprintfx(D::ALWAYS, "GET_HISTORY:  No history file available. \n");
        if (answer == -1)
            dprintfx(D::ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
        if (answer == -3) {
            dprintfx(D::ALWAYS, "GET_HISTORY:  User is not authorized. \n");
            // file is still null here, so leaving early skips no complete().
            return;
        }
    } else {
        s.skiprecord();
        s.encode();
        FileDesc borrowed(file->fd());
        NetFile transfer(file->path(), borrowed, s);
        // The answer goes ahead of the contents, so the client finds 1 in the place where a
        // refusal puts its code.
        status_ = s.route(answer) && transfer.sendFile() >= 0;
        // The descriptor came from file, so it is taken out of borrowed again, after success and
        // failure alike, before borrowed goes out of scope.
        borrowed.detach_fd();
        if (!status_) {
            dprintfx(D::ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
        } else {
            dprintfx(D::JOBFLOW, "GET_HISTORY: Sent %s bytes.\n",
                     string(static_cast<long long>(transfer.byteCount())).c_str());
            s.decode();
            status_ = s.skiprecord() && s.route(ack);
            // Only a requester that says it has the file empties it.
            truncate = status_ && ack != 0;
        }
    }
    dprintfx(D::JOBFLOW, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack,
             -1);
    // A file that was obtained is completed whether or not it was sent. truncate is nonzero only
    // after a nonzero acknowledgement was read, so a transfer that broke off passes 0.
    if (file) file->complete(truncate);
}

int GetHistoryInboundTransaction::validateFailure() {
    dprintfx(D::GENERAL, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
    status_ = send_ack(-2);
    if (!status_) dprintfx(D::ALWAYS, "GET_HISTORY: Cannot send file size.\n");
    return status_;
}
