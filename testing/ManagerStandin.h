// Stand-ins for the managers a job-queue daemon talks to: the central
// manager (listening as negotiator and collector) and the resource
// manager. Each records the transactions it receives, one line
// "<role> <number>" in its events file, reads each request to its end and
// answers what the daemon waits for. The client helpers open connections
// from a given loopback address, so a test can speak as a named machine.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/ConnectionStream.h"

namespace standin {

// Reads the rest of one request (the header is read) and writes its reply;
// false drops the connection.
using Answer = std::function<bool(ConnectionStream &c, int number)>;

struct Listener {
    std::string role;  // the word recorded before each number
    int port = 0;
    Answer answer;  // empty: the request is read and nothing is answered
};

// Serves the listeners on address until the process is killed; each
// accepted connection is read header by header, recorded in eventsPath and
// answered. Writes "ready" once every listener is open; answers 1 when a
// listener could not be opened.
int serve(const std::string &address, const std::vector<Listener> &listeners,
          const std::string &eventsPath);

// One listener served on threads of the calling process while the object
// lives, for a peer a test needs without a process of its own (the local
// master of a daemon under test, for example). Each connection is read,
// recorded and answered as serve does.
class BackgroundListener {
  public:
    BackgroundListener(const std::string &address, const Listener &listener,
                       const std::string &eventsPath);
    // Stops accepting; a connection still served ends with its time-out.
    ~BackgroundListener();
    BackgroundListener(const BackgroundListener &) = delete;
    BackgroundListener &operator=(const BackgroundListener &) = delete;

    bool listening() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    std::thread accepter_;
};

// Appends one line to the events file.
void record(const std::string &eventsPath, const std::string &line);

// Reads the rest of the current record; true when it ends with the ending
// integer (the integer element 9) that closes a job sent to a manager.
bool readToEndingInteger(ConnectionStream &c);
// Drops the rest of the current record; false when it cannot be read.
bool readToEnd(ConnectionStream &c);
// Writes the integers as one record.
bool answerInts(ConnectionStream &c, std::initializer_list<int> values);

// An answer for a local master: reads the name a request carries (the
// central manager's in CMtimeout), records "name <text>" and answers
// nothing.
Answer recordNameAnswer(const std::string &eventsPath);

// Whether this host's name leads to 127.0.0.1, so that a local master
// stand-in listening there receives what a daemon sends to its own machine.
bool localHostNameIsLoopback();

// A whole number (decimal, or hexadecimal with 0x) from text; false when
// the text is not one.
bool parseNumber(const std::string &text, int &value);

// A connection to host:port that leaves from localAddress (over mutual TLS
// when machine authentication is installed); null when it cannot be made
// or the TLS handshake fails, with the negative errno in *error when error
// is given.
std::unique_ptr<ConnectionStream> connectFrom(const char *localAddress, const char *host, int port,
                                              int *error = nullptr);

// Writes a request header (route-flag word and version 210) and ends the
// record; true on success.
bool sendRequest(ConnectionStream &c, int sourceKind, int targetKind, int number);

}  // namespace standin
