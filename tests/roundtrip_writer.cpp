// The sending side of the cross-process round trip: connects to the port
// given on the command line and sends the sample lists in every form, once
// per update mode (0, 1, 2), one record each. With "truncate" it sends the
// first half of one record and closes the connection instead.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Log.h"
#include "testing/Loopback.h"
#include "testing/SampleLists.h"
#include "testing/WireCheck.h"

namespace {

int sendAll(int fd) {
    SampleLists sender;
    fillSenderSample(sender);
    auto stream = NetRecordStream::overDescriptor(fd);
    stream->encode();
    for (WireForm form : kWireForms) {
        for (int mode : {0, 1, 2}) {
            stream->updateMode = mode;
            if (!routeSample(sender, form, *stream) || !stream->endofrecord(1)) return 1;
        }
    }
    return 0;
}

int sendHalfARecord(int fd) {
    SampleLists sender;
    fillSenderSample(sender);
    std::vector<char> bytes =
        writeRecord([&](ZqStream &s) { return routeSample(sender, WireForm::Tagged, s); });
    size_t half = bytes.size() / 2;
    return write(fd, bytes.data(), half) == static_cast<ssize_t>(half) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    if (argc < 2) {
        fprintf(stderr, "usage: %s port [truncate]\n", argv[0]);
        return 2;
    }
    int fd = connectToLoopback(atoi(argv[1]));
    if (fd < 0) {
        perror("connect");
        return 1;
    }
    bool truncate = argc > 2 && strcmp(argv[2], "truncate") == 0;
    int rc = truncate ? sendHalfARecord(fd) : sendAll(fd);
    close(fd);
    TestMachine::registry().clear();
    return rc;
}
