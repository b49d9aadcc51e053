/*
 * Fills a switch table from the given shape, sends it to a loopback port as a single record and
 * returns the int read back, or -1000 when connecting, sending or reading fails.
 */
#include "testing/NetworkTableStandin.h"

#include "runtime/model/ZqSwitchTable.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"

namespace standin {
int sendNetworkTable(int port, const NetworkTableShape &shape) {
    constexpr int kNoAnswer = -1000;
    auto c = connectFrom(shape.from.c_str(), "127.0.0.1", port);
    if (!c) return kNoAnswer;
    auto *t = new ZqSwitchTable();
    t->get_ref("standin");
    t->stepId = shape.stepId.c_str();
    t->jobKey = shape.jobKey;
    t->networkId = shape.networkId;
    t->tableKey = shape.key;
    t->tableSequence = shape.sequence;
    t->valid = 1;
    for (const NetworkTableShape::Row &r : shape.rows) {
        ZqSwitchTable::Row row;
        row.taskId = r.task;
        row.windowId = r.window;
        row.adapterId = r.adapter;
        t->appendRow(row);
    }
    c->encode();
    bool sent = Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_STARTD, 212),
                                        210);
    // The cut-off form sends only the type and the job key before ending the record, so the
    // receiver meets the end where the rest of the table is due.
    if (sent && shape.truncated) {
        int type = ZQ_TYPE_SWITCH_TABLE, jobKey = shape.jobKey;
        sent = c->route(type) && c->route(jobKey);
    } else if (sent) {
        Element *e = t;
        sent = c->route(e);
    }
    sent = sent && c->endofrecord(1);
    // Released before the result is tested, so a failed send drops the reference as well.
    t->rel_ref("standin");
    int answer = 0;
    c->decode();
    if (!sent || !c->skiprecord() || !c->route(answer)) return kNoAnswer;
    return answer;
}
}  // namespace standin
