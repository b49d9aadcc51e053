// The raw configuration: from the master's configuration service, and to
// a parent process.
#include "configurator/ZqConfigToShm.h"
#include "runtime/base/Log.h"

void ZqConfigToShm::getRawConfigFromServer() {
    throw new LoaderError(string::format(
        "%1$s: Failed to get configuration data from any configuration server.\n", programName()));
}

void ZqConfigToShm::sendRawConfigToParent() {
    throw new LoaderError(string::format(
        "%s: The raw configuration buffers cannot be sent to the parent process.\n",
        programName()));
}
