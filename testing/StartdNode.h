// One execution-daemon stand-in process (startd_standin) on a loopback
// address, as the job-queue daemon's tests start it: the events it records,
// read back as lines, and bounded waits for them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/SubmitStandinSite.h"

namespace standin {

struct StartdNodeShape {
    std::string address;        // 127.0.0.x
    int port = 0;               // the execution daemons' stream port
    int scheddPort = 0;         // the job-queue daemon's stream port
    std::string mode = "take";  // take, refuse, close
    std::string vacateAck = "1";
    int completeAck = 1;
    int initiateAck = 1;  // the answer to InitiateExec
    // The cluster's machines (the machines a step's machine list can name).
    std::vector<std::string> machines;
};

class StartdNode {
  public:
    // Starts the stand-in (program: the startd_standin executable) and
    // waits until it listens.
    StartdNode(const char *program, const StartdNodeShape &shape);
    ~StartdNode();
    StartdNode(const StartdNode &) = delete;
    StartdNode &operator=(const StartdNode &) = delete;

    bool ready() const { return ready_; }
    const std::string &address() const { return shape_.address; }
    std::string eventsPath() const { return dir_ + "/events"; }
    std::vector<std::string> events() const;
    // Lines holding text.
    int count(const std::string &text) const { return countLines(eventsPath(), text); }
    bool waitFor(const std::string &text, int times = 1) const {
        return waitForLines(eventsPath(), text, times);
    }

    // Sends one report as its script line says (testing/README.md) and
    // waits (bounded) for its outcome: the answer's text ("1", "99", "-1",
    // "-" for a report without one, "none" when no answer came), or
    // "timeout".
    std::string report(const std::string &line);

  private:
    StartdNodeShape shape_;
    int reportsSent_ = 0;
    std::string dir_;
    std::unique_ptr<SiteProgram> program_;
    bool ready_ = false;
};

}  // namespace standin
