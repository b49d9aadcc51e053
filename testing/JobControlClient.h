// The senders of job-control orders to a job-queue daemon: the central
// manager's (JobFlags 4, JobPrio 5, JobRemove 6, JobNotRun 65, JobPreempt
// 95, JobResume 96, JobTerminate 133, from the central manager's address
// or any other; JobModify 35 with its record) and an API client's (DeleteJob 204, JobIdle 205,
// JobControlSigCmd 220, 221, 222, JobCheck 72, CompleteJob 89) on the
// daemon's Unix socket as a chosen local user. Each order is its fields
// as one record; the answers are the integers the daemon sends back, one
// record each.
#pragma once

#include <string>
#include <vector>

class Element;
class ZqModifyParms;

namespace standin {

// One field of an order: an integer, a text or an element (the caller's,
// routed as it stands).
struct OrderField {
    bool isText = false;
    int number = 0;
    std::string text;
    Element *element = nullptr;
};
inline OrderField intField(int v) { return OrderField{false, v, {}}; }
inline OrderField textField(const std::string &v) { return OrderField{true, 0, v}; }
inline OrderField elementField(Element *e) { return OrderField{false, 0, {}, e}; }

struct ControlOrder {
    int number = 0;
    std::vector<OrderField> fields;
    // How many answers to read; fewer come back when the daemon ends the
    // connection first.
    int answers = 1;
    // Only this many of the fields are sent, the last one cut short (a
    // text's length without the text); negative: all of them, whole.
    int cutAfter = -1;
    // The protocol version the header announces.
    int version = 210;
};

// The order from the machine of address from to the daemon's stream port
// on 127.0.0.1; the answers read.
std::vector<int> cmOrder(const char *from, int port, const ControlOrder &order);

// JobModify (35) with the record from the machine of address from; true
// once it was sent whole and the daemon has ended the connection (it
// answers nothing).
bool modifyOrder(const char *from, int port, ZqModifyParms &parms);

// The order on the daemon's Unix socket from a child process running as
// user (its uid, gid and groups; "" stays root); the answers read.
std::vector<int> apiOrderAs(const std::string &socket, const std::string &user,
                            const ControlOrder &order);

}  // namespace standin
