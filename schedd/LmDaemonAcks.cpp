/*
 * Writes short replies to a stream, an integer acknowledgement or the closing element of a list,
 * and ends the record after each, returning zero when a step fails.
 */
#include "runtime/base/Log.h"
#include "runtime/model/Element.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

int LmDaemon::send_ack(ZqStream &stream, int v) {
    stream.encode();
    int rc = stream.route(v);
    // A failed route returns at once, so the record is not ended.
    if (!rc) return rc;
    return stream.endofrecord(1);
}

int LmDaemon::sendEndingInteger(ZqStream &stream) {
    // A list sent element by element ends with the integer element 9.
    ElementHolder ending(Element::allocate_int(9));
    Element *const element = ending.get();
    if (!stream.route(element)) {
        dprintfx(D::ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
        return 0;
    }
    if (!stream.endofrecord(1)) {
        dprintfx(D::ALWAYS, "sendEndingInteger: Error routing end of record.\n");
        return 0;
    }
    return 1;
}
