// What the region manager and the resource manager read of the region's
// traffic: the first byte picks a heartbeat datagram (from a watched
// interface and from an unknown one), the heartbeat status block the
// resource manager applies, a heartbeat map as an execution daemon reads
// it, the interface-state field of a machine, or an adapter report's
// machine registered in the adapter status path; the rest is the input as
// it came.
#include <arpa/inet.h>

#include "fuzz/FuzzSupport.h"
#include "regmgr/AdapterStatusTree.h"
#include "regmgr/HeartbeatIntake.h"
#include "regmgr/HeartbeatMap.h"
#include "regmgr/HeartbeatStatus.h"
#include "regmgr/RegMgrMachine.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/commands/RegionManagerNotices.h"
#include "runtime/stream/ZqStream.h"

namespace {
std::unique_ptr<NetRecordStream> readerOver(const std::vector<char> &bytes) {
    auto writer = NetRecordStream::overMemory();
    writer->encode();
    if (!bytes.empty())
        xdr_opaque(writer->xdrs(), const_cast<char *>(bytes.data()), static_cast<u_int>(bytes.size()));
    writer->endofrecord(1);
    auto r = NetRecordStream::overMemory(writer->buffer());
    r->decode();
    r->skiprecord();
    return r;
}

void heartbeat(const std::vector<char> &bytes) {
    AdapterStatusTree tree;
    tree.add({"fuzz.example", "en0", "127.0.0.5", "255.0.0.0"}, 0);
    HeartbeatIntake intake;
    for (const char *source : {"127.0.0.5", "127.0.0.6"}) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        intake.accept(bytes.data(), bytes.size(), from, tree, 1);
    }
    HeartbeatIntake::apply(tree, intake.take());
    tree.check(100, 10, 2);
}

void heartbeatStatus(const std::vector<char> &bytes) {
    static ResMgrMachine *entry = dynamic_cast<ResMgrMachine *>(Machine::add_machine("fuzz.entry"));
    auto *sender = new ResMgrMachine;
    sender->setName("fuzz.example");
    sender->get_ref("fuzz");
    auto *t = new HeartbeatStatusLocalTransaction(sender, bytes);
    t->do_command();
    delete t;
    sender->rel_ref("fuzz");
    (void)entry;
}

void heartbeatMap(const std::vector<char> &bytes) {
    HeartbeatMap map;
    map.route(*readerOver(bytes));
}

void states(const std::vector<char> &bytes) {
    Element *e = nullptr;
    if (Element::route_decode(*readerOver(bytes), e) && e) {
        AdapterHeartbeatField::States out;
        AdapterHeartbeatField::fromElement(*e, out);
        e->deallocate();
    }
}

void adapterReport(const std::vector<char> &bytes) {
    auto *m = new RegMgrMachine;
    m->setName("fuzz.example");
    Element *e = m;
    if (readerOver(bytes)->route(e)) {
        AdapterStatusTree tree;
        for (const AdapterStatusTree::Interface &i : interfacesOf(*m)) tree.add(i, 0);
        HeartbeatMap::build(interfacesOf(*m), {{"rm", "lo", "127.0.0.1", "255.0.0.0"}}, 9681, 30);
        tree.removeMachine("fuzz.example");
    }
    delete m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    if (size == 0) return 0;
    const std::vector<char> bytes(data + 1, data + size);
    switch (data[0] % 5) {
        case 0: heartbeat(bytes); break;
        case 1: heartbeatStatus(bytes); break;
        case 2: heartbeatMap(bytes); break;
        case 3: states(bytes); break;
        default: adapterReport(bytes); break;
    }
    return 0;
}
