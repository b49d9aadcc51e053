// A request between clusters as a job-queue daemon of another cluster
// sends it, run on a host of a multi-host site (testing/README.md):
//   cluster_request [-n] SCHEDD_HOST NUMBER texts TEXT...
//   cluster_request [-n] SCHEDD_HOST NUMBER return RC DESTHOST PORT CMD FLAGS MESSAGE
//   cluster_request [-n] SCHEDD_HOST NUMBER cut TEXT | garbage
// sends request NUMBER (RemoteMailCmd 139 and ForwardMailCmd 149 carry
// five texts, RemoteReturnCmd 136 a return data record) to the job-queue
// daemon's stream port on SCHEDD_HOST over machine authentication when the
// configuration (TARV_CONFIG) has it on: the texts; the record; one text
// only; or a string length no body follows. Prints "ack N" with the answer, or
// "no ack"; with -n (for a request the daemon refuses, which it leaves
// unanswered) it waits for no answer and prints "sent". Exit status 0 when
// it was sent, 1 otherwise, 2 for wrong arguments.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/Connection.h"
#include "runtime/model/ReturnData.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/security/MachineAuth.h"

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    // A refused connection is an answer, not the end of this program.
    signal(SIGPIPE, SIG_IGN);
    const bool noAnswer = argc > 1 && std::strcmp(argv[1], "-n") == 0;
    if (noAnswer) {
        --argc;
        ++argv;
    }
    const char *form = argc > 3 ? argv[3] : "";
    const bool texts = argc > 4 && std::strcmp(form, "texts") == 0;
    const bool record = argc == 10 && std::strcmp(form, "return") == 0;
    const bool cut = argc == 5 && std::strcmp(form, "cut") == 0;
    const bool garbage = argc == 4 && std::strcmp(form, "garbage") == 0;
    if (!texts && !record && !cut && !garbage) {
        std::fprintf(stderr,
                     "usage: %s [-n] SCHEDD_HOST NUMBER texts TEXT... | return RC DESTHOST PORT CMD "
                     "FLAGS MESSAGE | cut TEXT | garbage\n",
                     argv[0]);
        return 2;
    }
    ConfigReport report;
    if (ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files) != 0) return 1;
    string why;
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(), why) != 0) {
        std::fprintf(stderr, "machine authentication: %s\n", why.c_str());
        return 1;
    }
    const int port = static_cast<int>(ZqConfig::this_cluster->intValue(Kw::SCHEDD_STREAM_PORT));
    int error = 0;
    auto c = Connection::open(argv[1], port, SOCK_STREAM, &error);
    if (!c) {
        std::fprintf(stderr, "no connection to %s:%d: %d\n", argv[1], port, error);
        return 1;
    }
    c->encode();
    bool sent = Connection::writeHeader(
        *c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_SCHEDD, std::atoi(argv[2])), 210);
    if (garbage) {
        int length = 0x7ffffff0;
        sent = sent && c->route(length);
    } else if (record) {
        ReturnData data(std::atoi(argv[4]));
        data.desthostname = argv[5];
        data.socketport = std::atoi(argv[6]);
        data.cmd = std::atoi(argv[7]);
        data.flags = std::atoi(argv[8]);
        data.messages(argv[9]);
        sent = sent && data.routeFastPath(*c);
    } else {
        for (int i = 4; sent && i < argc; ++i) {
            string text(argv[i]);
            sent = c->route(text);
        }
    }
    sent = sent && c->endofrecord(1);
    if (noAnswer) {
        std::printf("%s\n", sent ? "sent" : "not sent");
        return sent ? 0 : 1;
    }
    int ack = 0;
    c->decode();
    if (sent && c->skiprecord() && c->route(ack))
        std::printf("ack %d\n", ack);
    else
        std::printf("no ack\n");
    return sent ? 0 : 1;
}
