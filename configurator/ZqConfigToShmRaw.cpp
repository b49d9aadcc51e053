// The raw configuration: from the master's configuration service, and to
// a parent process.
#include "configurator/RawBuffers.h"
#include "configurator/RawConfigOutboundConfiguratorTx.h"
#include "configurator/ZqConfigToShm.h"
#include "runtime/base/Log.h"
#include "runtime/config/ConfigFiles.h"

void ZqConfigToShm::getRawConfigFromServer() {
    const MasterConfig &master = *masterConfig();
    // The transaction holds a reference to buffers_ and replaces it only on complete receipt, so
    // after any other outcome these eight empty buffers are what is left.
    buffers_.assign(RawBuffers::kCount, {});
    dprintfx(D::ALWAYS, "There are %d machine(s).\n", static_cast<int>(master.servers.size()));
    const int port = masterConfigServicePort();
    bool answered = false;
    // A failed conversation goes on with the next server.
    for (const string &server : master.servers) {
        RawConfigOutboundConfiguratorTx tx(buffers_);
        if (tx.run(server, port)) {
            answered = true;
            break;
        }
    }
    if (!answered) {
        dprintfx(D::ALWAYS, "%s: No server could be used to retrieve configuration data.\n",
                 programName());
        throw new LoaderError(string::format(
            "%1$s: Failed to get configuration data from any configuration server.\n",
            programName()));
    }
    string why;
    if (!RawBuffers::read(*this, buffers_, nonExpandable_, expandable_, why)) {
        dprintfx(D::ALWAYS, "%s: %s\n", programName(), why.c_str());
        throw new LoaderError(string::format(
            "%1$s: Failed read configuration data from all raw configuration buffers.\n",
            programName()));
    }
    uint64_t stamp = 0;
    // The stamp is folded over the bytes of buffers 0 to 7 in order, so the same bytes give the
    // same stamp and isUptoDate() can recognise them. This has to happen before the buffers are
    // moved away below.
    for (const std::vector<char> &b : buffers_)
        stamp = foldStamp(stamp, std::string_view(b.data(), b.size()));
    setSourceStamp(stamp);
    served_ = std::move(buffers_);
    // A moved-from vector has no dependable content, so buffers_ is given a definite one again.
    buffers_.assign(RawBuffers::kCount, {});
}

void ZqConfigToShm::sendRawConfigToParent() {
    ShmImage::Buffers raw;
    string error;
    // served_ is filled only by a server read; for files or a database the buffers are built from
    // the configuration objects.
    if (!served_.empty())
        raw = served_;
    else if (!RawBuffers::build(*this, raw, error))
        throw new LoaderError(error);
    // Descriptor 1 is standard output: the parent reads the records there, so anything else
    // printed to it would end up among them.
    if (!RawBuffers::sendToParent(1, raw, error)) throw new LoaderError(error);
}
