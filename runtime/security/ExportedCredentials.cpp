// The credential exchange after a job's arrival. Nothing a client offers
// here can be used: this system delegates no credentials.
#include <rpc/xdr.h>

#include <vector>

#include "runtime/base/Log.h"
#include "runtime/security/Credential.h"
#include "runtime/stream/ZqStream.h"

// Answers 0 only for an announced length of zero, -1 when the exchange fails or the length is out
// of bounds, and -2 when credentials were offered and read in full.
int Credential::receiveExportedCreds(ZqStream &s) {
    static const char *const label = "int Credential::receiveExportedCreds(ZqStream&)";
    int length = 0;
    s.decode();
    if (!s.skiprecord() || !s.route(length)) {
        dprintfx(D::ALWAYS, "%s: Cannot receive the exported credentials of %s.\n", label,
                 userName_.c_str());
        return -1;
    }
    if (length == 0) return 0;
    // Checked before the length sizes the buffer, because a negative int cast to size_t would
    // become huge. 65536 still passes; 65537 is refused with its bytes left unread.
    if (length < 0 || length > kMaxExportedCreds) {
        dprintfx(D::ALWAYS,
                 "%s: %s announced %d bytes of exported credentials; at most %d are "
                 "accepted.\n",
                 label, userName_.c_str(), length, kMaxExportedCreds);
        return -1;
    }
    std::vector<char> bytes(static_cast<size_t>(length));
    // XDR pads opaque data to a multiple of four, so 10 bytes take 12 off the stream.
    if (!xdr_opaque(s.xdrs(), bytes.data(), static_cast<u_int>(length))) {
        dprintfx(D::ALWAYS, "%s: Cannot receive the exported credentials of %s.\n", label,
                 userName_.c_str());
        return -1;
    }
    dprintfx(D::ALWAYS,
             "%s: %s offered %d bytes of delegated credentials; this system cannot "
             "take delegated credentials.\n",
             label, userName_.c_str(), length);
    return -2;
}
