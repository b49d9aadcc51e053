#include "runtime/net/RecordBytes.h"

#include "runtime/net/ConnectionStream.h"

namespace RecordBytes {
bool readRest(ZqStream &s, std::vector<char> &out, size_t maxBytes) {
    s.decode();
    if (!s.skiprecord()) return false;
    XDR *x = s.xdrs();
    // XDR data comes in 4-byte units, and a record's end shows only as a
    // read that fails there: one that fails on a working connection.
    char unit[4];
    while (xdr_opaque(x, unit, sizeof unit)) {
        if (out.size() + sizeof unit > maxBytes) return false;
        out.insert(out.end(), unit, unit + sizeof unit);
    }
    return streamUsable(s);
}

std::unique_ptr<NetRecordStream> reader(const std::vector<char> &bytes) {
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
}  // namespace RecordBytes
