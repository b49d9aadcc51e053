/*
 * Runs a node program in a temporary directory of its own and talks to it through files there:
 * lines appended to reports go in, and the events file tells what became of them. The constructor
 * waits for the "ready" event, and report pairs its nth line with the nth "sent " event, so
 * reports are made one at a time.
 */
#include "testing/StartdNode.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace standin {

StartdNode::StartdNode(const char *program, const StartdNodeShape &shape) : shape_(shape) {
    char pattern[] = "/tmp/startd-node-XXXXXX";
    // Without a directory nothing is started, and ready_ is not set here.
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    std::vector<string> argv = {"startd_standin",
                                "-a",
                                shape.address.c_str(),
                                "-p",
                                std::to_string(shape.port).c_str(),
                                "-s",
                                std::to_string(shape.scheddPort).c_str(),
                                "-o",
                                dir_.c_str(),
                                "-m",
                                shape.mode.c_str(),
                                "-v",
                                shape.vacateAck.c_str(),
                                "-c",
                                std::to_string(shape.completeAck).c_str(),
                                "-i",
                                std::to_string(shape.initiateAck).c_str(),
                                "-f"};
    std::string known;
    // Machines m1 and m2 become "m1,m2"; with none, the option is left out altogether.
    for (const std::string &m : shape.machines) known += (known.empty() ? "" : ",") + m;
    if (!known.empty()) {
        argv.emplace_back("-M");
        argv.emplace_back(known.c_str());
    }
    program_ = std::make_unique<SiteProgram>(program, argv,
                                             std::vector<string>{"PATH=/usr/bin:/bin"});
    ready_ = program_->started() && waitFor("ready");
}

StartdNode::~StartdNode() {
    // The program object goes first, so that the directory is not removed while it is still in
    // use.
    program_.reset();
    if (!dir_.empty() && !getenv("TARVEX_KEEP_SITE"))
        (void)std::system(("rm -rf '" + dir_ + "'").c_str());
}

std::string StartdNode::report(const std::string &line) {
    {
        // The block closes the stream, so the line is flushed to the file before the wait begins.
        std::ofstream out(dir_ + "/reports", std::ios::app);
        out << line << "\n";
    }
    ++reportsSent_;
    if (!waitFor("sent ", reportsSent_)) return "timeout";
    int seen = 0;
    for (const std::string &e : events()) {
        // seen grows only on "sent " lines. For the third report the first two are passed over and
        // the third is used.
        if (e.rfind("sent ", 0) != 0 || ++seen != reportsSent_) continue;
        // " ack " is five characters long, so an event "sent x ack 0" gives "0"; one without it
        // gives "none".
        const size_t at = e.rfind(" ack ");
        return at == std::string::npos ? "none" : e.substr(at + 5);
    }
    return "timeout";
}

// Reads the whole file again on each call; a file that cannot be opened gives an empty list.
std::vector<std::string> StartdNode::events() const {
    std::vector<std::string> out;
    std::ifstream in(eventsPath());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace standin
