/*
 * Sends queries to a resource manager and keeps the objects it answers with. Calls run in the
 * order init, set, get data, then the two freeing calls. The handle carries the connection
 * settings, while the query carries the request parameters and owns each answer. Every fetch opens
 * its own connection, sends one request record and reads objects until an integer element ends the
 * list. Failures come back as a code together with an error object.
 */
#include "runtime/client/ResMgrClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "runtime/client/ClusterAuth.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/model/Element.h"
#include "runtime/model/Machine.h"
#include "runtime/model/QueryParms.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/UserDatabase.h"

ResourceManagerApiProcess *ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;

namespace {
constexpr int kQueryMachines = 32;
constexpr int kQueryRegions = 207;
constexpr int kProtocolVersion = 210;
// A reply holds at most this many objects: more is no answer of a cluster.
constexpr int kMaxObjects = 1 << 20;
constexpr const char *kUnixSocket = "resd_unix_stream";
constexpr const char *kLabel = "ResMgrClient";

// A caller that passes no error pointer still gets the return code, but the text is lost.
void fail(ZqError **error, int code, const string &text) {
    if (error) *error = new ZqError(code, text.c_str());
}

// Whether host names this machine (its stanza answers to this machine's
// name).
bool isThisMachine(const string &host) {
    const string me = Socket::localHostName();
    if (Machine::nameCompare(host, me) == 0) return true;
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(host) : nullptr;
    if (!stanza) return false;
    const bool mine = stanza->answersTo(me);
    stanza->rel_ref(kLabel);
    return mine;
}
}  // namespace

// Connection settings copied from the configuration at init; a later reload does not change them
// in an existing handle.
struct ZqrResMgr {
    std::vector<string> hosts;
    string commDir;
    int port = 0;
    bool authenticate = false;
};

struct ZqrQuery {
    // Stays -1 until zqr_query_set accepts a request, which is how zqr_query_get_data recognises a
    // query that was not set.
    int kind = -1;
    QueryParms parms;
    // Every answer's objects, each array null-terminated, kept until the
    // query is freed.
    std::vector<std::vector<Element *>> answers;
    // The null that ends each array is stored among the objects, hence the test before
    // deallocating.
    ~ZqrQuery() {
        for (auto &objects : answers)
            for (Element *e : objects)
                if (e) e->deallocate();
    }
};

int zqr_init_resmgr(int version, ZqrResMgr **handle, ZqError **error) {
    *handle = nullptr;
    if (version != kZqrInterfaceVersion) {
        fail(error, 1, string::format("interface version %d is not supported", version));
        return 1;
    }
    // One process object serves all handles and outlives them. A process that already has its own
    // NetProcess keeps it.
    if (!ResourceManagerApiProcess::theResourceManagerApiProcess)
        ResourceManagerApiProcess::theResourceManagerApiProcess = new ResourceManagerApiProcess;
    if (!NetProcess::theNetProcess)
        NetProcess::theNetProcess = ResourceManagerApiProcess::theResourceManagerApiProcess;
    if (!ZqConfig::current()) {
        SemaphoreConfig::p(kLabel);
        ConfigReport report;
        ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files);
        SemaphoreConfig::v(kLabel);
    }
    auto h = std::make_unique<ZqrResMgr>();
    // Without a cluster the handle is still made, with an empty host list; the failure then shows
    // up in zqr_query_get_data as code 2.
    if (ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr) {
        h->hosts = c->resourceManagers();
        h->commDir = c->stringValue(Kw::COMM);
        h->port = c->getServicePort(ZqService::ResourceManager, ZqCluster::kStream);
        h->authenticate = !c->boolValue(Kw::MACHINE_AUTHENTICATION_OFF);
    }
    *handle = h.release();
    return 0;
}

int zqr_query_set(ZqrResMgr *handle, ZqrQuery **query, int kind, int filterCount,
                  const ZqrFilter *filters, ZqError **error) {
    if (!handle || !query || (kind != ZQR_QUERY_MACHINES && kind != ZQR_QUERY_REGIONS) ||
        filterCount < 0 || (filterCount > 0 && !filters)) {
        fail(error, 2, string("the query is not valid"));
        return 1;
    }
    // Pass a null *query to get a new one, or an earlier query to reuse it. A reused query keeps
    // its previous answers; only the request is replaced.
    if (!*query) *query = new ZqrQuery;
    ZqrQuery &q = **query;
    UserEntry me;
    if (lookUpUserById(getuid(), me) != 0) {
        fail(error, 2, string::format("user id %d is not known", static_cast<int>(getuid())));
        return 1;
    }
    q.kind = kind;
    q.parms.userName = me.name;
    q.parms.userId = static_cast<int>(me.uid);
    q.parms.flags = QueryParms::ALL;
    // Hosts left from an earlier use of the query would otherwise widen the new request.
    q.parms.hosts.clear();
    for (int i = 0; i < filterCount; ++i) {
        if (filters[i].kind != ZQR_FILTER_HOSTS) {
            fail(error, 2, string::format("filter kind %d is not known", filters[i].kind));
            return 1;
        }
        // One host filter is enough to switch from ALL to BY_HOST. Further filters add to the
        // list: two filters with 2 and 1 names ask for three hosts.
        q.parms.flags = QueryParms::BY_HOST;
        for (char **v = filters[i].values; v && *v; ++v) q.parms.hosts.push_back(string(*v));
    }
    return 0;
}

namespace {
// Over TCP a resource manager with machine authentication on takes only a
// machine it can check: this machine's material, when this process may
// read it (root); without it the connection is refused.
void authenticate(const ZqrResMgr &h) {
    // Material already active in the process is not installed again. The result of the install is
    // not passed on; the TCP connection is tried regardless.
    if (!h.authenticate || MachineAuth::active()) return;
    MachineAuth::Settings settings = MachineAuth::Settings::fromConfig();
    settings.machineName = Socket::localHostName();
    string why;
    MachineAuth::install(settings, why);
}

// A connection to the first resource manager that takes one.
std::unique_ptr<ConnectionStream> connect(ZqrResMgr &h, string &host) {
    for (const string &candidate : h.hosts) {
        int err = 0;
        std::unique_ptr<ConnectionStream> c;
        const string path = h.commDir + "/" + kUnixSocket;
        // The Unix socket is tried only when the candidate is this machine and the socket's path
        // exists. If that fails, the same candidate is tried over TCP before moving on to the next
        // one.
        if (!h.commDir.empty() && isThisMachine(candidate) && access(path.c_str(), F_OK) == 0)
            c = Connection::openUnix(path.c_str(), SOCK_STREAM, &err);
        if (!c && h.port > 0) {
            authenticate(h);
            c = Connection::open(candidate.c_str(), h.port, SOCK_STREAM, &err);
        }
        if (c) {
            // Written only on success, so host names the manager that really took the connection,
            // which need not be the first in the list.
            host = candidate;
            return c;
        }
    }
    return nullptr;
}
}  // namespace

int zqr_query_get_data(ZqrResMgr *handle, ZqrQuery *query, int, int, void ***data,
                       ZqError **error) {
    *data = nullptr;
    if (!handle || !query || query->kind < 0) {
        fail(error, 2, string("no query was set"));
        return 2;
    }
    if (handle->hosts.empty()) {
        fail(error, 2, string("no resource manager is configured"));
        return 2;
    }
    string host;
    std::unique_ptr<ConnectionStream> c = connect(*handle, host);
    if (!c) {
        fail(error, 2, string::format("the resource manager on %s cannot be reached",
                                      handle->hosts.front().c_str()));
        return 2;
    }
    // Recorded as soon as the connection exists, so it is set even if the query itself then fails.
    if (auto *p = ResourceManagerApiProcess::theResourceManagerApiProcess) p->resmgrHost = host;
    const int number = query->kind == ZQR_QUERY_MACHINES ? kQueryMachines : kQueryRegions;
    c->encode();
    Element *parms = &query->parms;
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_RESMGR, number),
                                 kProtocolVersion) ||
        !c->route(parms) || !c->endofrecord(1)) {
        fail(error, 2, string::format("the query cannot be sent to %s", host.c_str()));
        return 2;
    }
    ::shutdown(c->get_fd(), SHUT_WR);
    c->decode();
    std::vector<Element *> objects;
    // Collects elements until one is an integer, which marks the end and is not kept: three
    // machines followed by an integer give true with three objects. A decoding failure, or
    // kMaxObjects elements without an end mark, gives false.
    auto received = [&]() {
        if (!c->skiprecord()) return false;
        for (int n = 0; n < kMaxObjects; ++n) {
            Element *e = nullptr;
            if (!Element::route_decode(*c, e) || !e) return false;
            int ending = 0;
            if (e->sub_type() == ZQ_TYPE_INT && e->to_int(ending)) {
                e->deallocate();
                return true;
            }
            objects.push_back(e);
        }
        return false;
    };
    const bool whole = received();
    if (!whole) {
        // A partial answer is never handed out; what did arrive is released here because the query
        // does not own it yet.
        for (Element *e : objects) e->deallocate();
        fail(error, 1, string::format("the answer of %s was cut short", host.c_str()));
        return 1;
    }
    // An empty but complete answer is a success, with *data left null.
    if (objects.empty()) return 0;
    objects.push_back(nullptr);
    // Moving a vector keeps its element buffer, so arrays handed out earlier stay at the same
    // address even when answers grows.
    query->answers.push_back(std::move(objects));
    *data = reinterpret_cast<void **>(query->answers.back().data());
    return 0;
}

// Also releases the objects of every answer, so pointers taken from zqr_query_get_data must not be
// used afterwards.
int zqr_query_free_data(ZqrResMgr *, ZqrQuery **query, ZqError **) {
    if (query) {
        delete *query;
        *query = nullptr;
    }
    return 0;
}

// A query holds no pointer to the handle, so the two may be freed in either order.
int zqr_free_resmgr(ZqrResMgr **handle, ZqError **) {
    if (handle) {
        delete *handle;
        *handle = nullptr;
    }
    return 0;
}
