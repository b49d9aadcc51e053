// A stand-in for a master's configuration service: it answers RawCfgCmd
// (79) with the raw buffers of a file (as the loader writes them for -r)
// and takes DeregisterHostCmd (224). Every request is logged in the events
// file ("rawcfg", "deregister"), and "ready <port>" once it listens.
//
// Options: -p port, -b buffers file, -o directory (events), -m mode: ok
// (the buffers), nodb (the acknowledgement -1), seven (a count of 7), cut
// (a count of 8 and three buffers).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "configurator/RawBuffers.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/process/ZqSingleNetProcess.h"
#include "testing/TestDaemonSupport.h"

namespace {
string outputDir = ".";
string mode = "ok";
ShmImage::Buffers buffers;

class RawCfgIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        ZqStream &s = stream();
        s.decode();
        s.skiprecord();
        appendEvent(outputDir, "rawcfg");
        s.encode();
        int ack = mode == "nodb" ? -1 : 0;
        int count = mode == "seven" ? 7 : static_cast<int>(buffers.size());
        int sent = mode == "cut" ? 3 : count;
        int ok = s.route(ack);
        if (ok && ack == 0) {
            ok = s.route(count);
            for (int i = 0; ok && i < sent && i < static_cast<int>(buffers.size()); ++i)
                ok = s.routeBytes(buffers[static_cast<size_t>(i)]);
        }
        status_ = ok && s.endofrecord(1);
    }
};

class DeregisterIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream().decode();
        stream().skiprecord();
        appendEvent(outputDir, "deregister");
        status_ = 1;
    }
};

class ConfigServiceStandin : public ZqSingleNetProcess {
  public:
    ConfigServiceStandin() : ZqSingleNetProcess(2) {}
    int initialize(int argc, char **argv) override {
        int rc = ZqSingleNetProcess::initialize(argc, argv);
        for (int i = 1; i + 1 < argc; ++i) {
            const string opt = argv[i];
            if (opt == "-p") port_ = std::atoi(argv[i + 1]);
            if (opt == "-o") outputDir = argv[i + 1];
            if (opt == "-m") mode = argv[i + 1];
            if (opt == "-b") {
                int fd = open(argv[i + 1], O_RDONLY | O_CLOEXEC);
                string why;
                if (fd < 0 || !RawBuffers::receiveFromChild(fd, buffers, why)) return 1;
                close(fd);
            }
        }
        CommandTable &table = CommandTable::instance();
        table.registerCommand(79, "RawCfgCmd", CommandDriver<RawCfgIn>::run);
        table.registerCommand(224, "DeregisterHostCmd", CommandDriver<DeregisterIn>::run);
        return rc;
    }
    void set_sigs() override { registerSignal(SIGTERM); }
    void startThreads() override {
        ZqSingleNetProcess::startThreads();
        appendEvent(outputDir, string::format("ready %d", streamListener().port()));
    }
    void handleSigterm() override { shutdown(); }
    int netprocessStreamPort() override { return port_; }
    string netprocessAddress() override { return "127.0.0.1"; }

  private:
    int port_ = 0;
};
}  // namespace

int main(int argc, char **argv) {
    auto *daemon = new ConfigServiceStandin;
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
