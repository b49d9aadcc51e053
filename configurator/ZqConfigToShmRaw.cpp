// The raw configuration: from the master's configuration service, and to
// a parent process.
#include "configurator/RawBuffers.h"
#include "configurator/ZqConfigToShm.h"
#include "runtime/base/Log.h"

void ZqConfigToShm::getRawConfigFromServer() {
    throw new LoaderError(string::format(
        "%1$s: Failed to get configuration data from any configuration server.\n", programName()));
}

void ZqConfigToShm::sendRawConfigToParent() {
    ShmImage::Buffers raw;
    string error;
    if (!RawBuffers::build(*this, raw, error) || !RawBuffers::sendToParent(1, raw, error))
        throw new LoaderError(error);
}
