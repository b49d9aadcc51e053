// The commands' client of the resource manager's queries: machines
// (QueryMachines, 32) and regions (QueryRegions, 207). The handle reads
// the configuration and talks to the first resource manager of the
// cluster's list that can be reached: through its Unix socket on this
// machine (the connection proves the calling user), else over TCP.
#pragma once

#include <memory>
#include <vector>

#include "runtime/base/Error.h"
#include "runtime/base/String.h"
#include "runtime/process/ApiProcess.h"

class Element;

// The process object of a command that uses the client; it names the
// resource manager the client talks to.
class ResourceManagerApiProcess : public ApiProcess {
  public:
    static ResourceManagerApiProcess *theResourceManagerApiProcess;
    // The resource-manager host of the last connection made; empty before.
    string resmgrHost;
};

struct ZqrResMgr;
struct ZqrQuery;

enum ZqrQueryKind { ZQR_QUERY_REGIONS = 0, ZQR_QUERY_MACHINES = 2 };
enum ZqrFilterKind { ZQR_FILTER_HOSTS = 6 };

// One filter of a query: its kind and a null-terminated list of texts.
struct ZqrFilter {
    int kind;
    char **values;
};

// Each answers 0 on success; on failure a ZqError the caller deletes is
// stored in *error.
int zqr_init_resmgr(int version, ZqrResMgr **handle, ZqError **error);
int zqr_query_set(ZqrResMgr *handle, ZqrQuery **query, int kind, int filterCount,
                  const ZqrFilter *filters, ZqError **error);
// Sends the query set last and hands back a null-terminated array of the
// objects the answer held (ZqMachine* or ZqRegion*), null for none; the
// query owns them until zqr_query_free_data, and an earlier answer stays
// valid while a later query runs. 0 with data, 1 when the answer could not
// be received (*error tells why), 2 for another failure.
int zqr_query_get_data(ZqrResMgr *handle, ZqrQuery *query, int, int, void ***data,
                       ZqError **error);
int zqr_query_free_data(ZqrResMgr *handle, ZqrQuery **query, ZqError **error);
int zqr_free_resmgr(ZqrResMgr **handle, ZqError **error);
