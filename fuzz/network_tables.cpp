// The readers of a step's network tables: the body of a NetworkTableCmd
// (212) as it arrives (an XDR record holding the table), merged into a
// complete table as the daemon merges it, and the status-file record of
// the local tables (first byte even: a 212 record; odd: the record, its
// entry count in the next four bytes).
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/ZqSwitchTable.h"
#include "runtime/stream/ZqStream.h"
#include "startd/NetworkTableRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    registerModelTypes();
    if (size < 1) return 0;
    const char *bytes = reinterpret_cast<const char *>(data) + 1;
    const size_t length = size - 1;
    if ((data[0] & 1) == 0) {
        auto in = NetRecordStream::overMemory(std::vector<char>(bytes, bytes + length));
        in->decode();
        if (!in->skiprecord()) return 0;
        auto *table = new ZqSwitchTable();
        table->get_ref("fuzz");
        Element *into = table;
        if (Element::route_decode(*in, into)) {
            auto *complete = new ZqSwitchTable();
            complete->get_ref("fuzz");
            complete->initTable(table->rowCount());
            complete->add(*table);
            complete->add(*table, "node2");
            complete->rel_ref("fuzz");
        }
        table->rel_ref("fuzz");
        return 0;
    }
    if (length < 4) return 0;
    int count = 0;
    std::memcpy(&count, bytes, 4);
    std::vector<ZqSwitchTable *> tables;
    if (NetworkTableRecord::decode(bytes + 4, length - 4, count, tables))
        for (ZqSwitchTable *t : tables) t->rel_ref("fuzz");
    return 0;
}
