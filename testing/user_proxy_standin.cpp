// The user proxy program as a stand-in (testing/README.md): takes the
// credential the job-queue daemon writes on its standard input, becomes
// that user of this machine, and answers by the script in the file named
// as the program with ".script" appended, one word per item:
//   ready=N         the ready flag (1 by default); why=TEXT follows a 0
//   exit-before-ready  ends after reading the credential
//   ack=N           an acknowledgement record; ack-why=TEXT follows a 0
//   stderr=TEXT     a line on standard error
//   ignore-term     ignores SIGTERM
// In TEXT an underscore stands for a blank. It records its arguments and
// the user it became in the file named as the program with ".args".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/security/Credential.h"
#include "runtime/stream/ZqStream.h"

namespace {
std::string spaced(std::string text) {
    for (char &c : text)
        if (c == '_') c = ' ';
    return text;
}

struct Script {
    int ready = 1;
    std::string why = "not ready";
    bool exitBeforeReady = false;
    bool ack = false;
    int ackValue = 0;
    std::string ackWhy = "ack refused";
    std::string stderrLine;
    bool ignoreTerm = false;
};

Script readScript(const std::string &path) {
    Script s;
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (key == "ready") s.ready = std::stoi(value);
        if (key == "why") s.why = spaced(value);
        if (key == "exit-before-ready") s.exitBeforeReady = true;
        if (key == "ack") s.ack = true, s.ackValue = std::stoi(value);
        if (key == "ack-why") s.ackWhy = spaced(value);
        if (key == "stderr") s.stderrLine = spaced(value);
        if (key == "ignore-term") s.ignoreTerm = true;
    }
    return s;
}

bool sendFlag(ZqStream &out, int value, const std::string &why) {
    out.encode();
    string text(why.c_str());
    return out.route(value) && (value != 0 || out.route(text)) && out.endofrecord(1);
}
}  // namespace

int main(int argc, char **argv) {
    const std::string self = argv[0];
    const Script script = readScript(self + ".script");
    if (script.ignoreTerm) signal(SIGTERM, SIG_IGN);
    auto in = NetRecordStream::overDescriptor(0);
    auto out = NetRecordStream::overDescriptor(1);
    in->decode();
    in->skiprecord();
    Credential claimed;
    Element *element = &claimed;
    if (!in->route(element)) return 2;
    // The user is this machine's user of the name, taken before anything
    // is opened.
    std::ofstream args(self + ".args");  // the test's record, not the user's
    Credential user;
    if (user.getCredentials(claimed.userName()) != 0 || user.setProcessCredentials(0) != 0) {
        sendFlag(*out, 0, "no such user");
        return 3;
    }
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    args << "uid " << getuid() << "\n";
    args.close();
    if (script.exitBeforeReady) return 0;
    // Written before the flag, so that it is there however soon the daemon
    // ends this child after it.
    if (!script.stderrLine.empty()) fprintf(stderr, "%s\n", script.stderrLine.c_str());
    fflush(stderr);
    if (!sendFlag(*out, script.ready, script.why)) return 4;
    if (script.ack && !sendFlag(*out, script.ackValue, script.ackWhy)) return 4;
    // Until the daemon ends it.
    for (;;) pause();
}
