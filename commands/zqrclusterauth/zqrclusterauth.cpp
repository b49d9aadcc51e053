// zqrclusterauth: creates this machine's cluster authentication material
// (key pair, certificate, authorized-keys directory) through the runtime
// library and prints what the library reports.
#include <cstring>
#include <vector>

#include "commands/frame/CommandFrame.h"
#include "commands/frame/ZqGetOpt.h"
#include "runtime/base/Log.h"
#include "runtime/client/ClusterAuth.h"

namespace {
void usage() {
    dprintfx(D::ALWAYS, 1, 41, "Usage: %1$s", cmdName);
    dprintfx(D::ALWAYS, 1, 44, "%s", " {");
    dprintfx(D::ALWAYS, 1, 48, "%s", " -?");
    dprintfx(D::ALWAYS, 1, 47, "%s", " |");
    dprintfx(D::ALWAYS, 1, 46, "%s", " -H");
    dprintfx(D::ALWAYS, 1, 47, "%s", " |");
    dprintfx(D::ALWAYS, 1, 49, "%s", " -v");
    dprintfx(D::ALWAYS, 1, 47, "%s", " |");
    dprintfx(D::ALWAYS, 1, 129, "%s", "-k");
    dprintfx(D::ALWAYS, 1, 45, "%s", " }");
    dprintfx(D::ALWAYS, "\n");
}

[[noreturn]] void extended_usage() {
    usage();
    dprintfx(D::ALWAYS, "\n");
    dprintfx(D::ALWAYS, 1, 61, "%s", "Options:");
    dprintfx(D::ALWAYS, "\n\n");
    dprintfx(D::ALWAYS, 1, 63, "%s", " -?  Provides a short usage message.");
    dprintfx(D::ALWAYS, "\n\n");
    dprintfx(D::ALWAYS, 1, 62, "%s", " -H  Provides extended help information.");
    dprintfx(D::ALWAYS, "\n\n");
    dprintfx(D::ALWAYS, 1, 119, "%s",
             " -v  Outputs the name of the command, release number, service level,\n"
             "     service level date, and operating system used to build the command.");
    dprintfx(D::ALWAYS, "\n\n");
    dprintfx(D::ALWAYS, 1, 129, "%s", " -k");
    dprintfx(D::ALWAYS, 54, 5, "%s",
             "  Creates a public and private key, a security certificate,\n"
             "     and a directory for authorized keys.");
    dprintfx(D::ALWAYS, "\n\n");
    endCommand(0);
}
}  // namespace

int main(int argc, char **argv) {
    startCommand("zqrclusterauth");
    checkCommandLine(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage();
            endCommand(0);
        }
    int keys = 0;
    ZqGetOpt opt(argc, argv, "v?Hk");
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
        case 'H': extended_usage();
        case 'v':
            printVersionLine();
            endCommand(0);
        case 'k': ++keys; break;
        default:
            usage();
            endCommand(1);
        }
    }
    if (keys != 1) {
        usage();
        endCommand(1);
    }
    // The configuration names where the material goes; without one the
    // library says what is missing.
    readCommandConfiguration();
    int operation = 0;
    ZqrClusterAuthRequest request{&operation, nullptr};
    std::vector<string> messages;
    useSeverePrinter();
    const int rc = zqr_cluster_auth(kZqrInterfaceVersion, &request, &messages);
    useOutPrinter();
    for (const string &m : messages) dprintfx(D::ALWAYS, "%s\n", m.c_str());
    endCommand(rc == 0 ? 0 : 1);
}
