// The round-trip demonstration: a child process sends a list of machines
// with their status, and a list of items, to its parent over a loopback TCP
// socket in each wire form and update mode; the parent reads them into lists
// that already hold elements and prints what travelled and what it holds.
// No arguments.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "testing/Loopback.h"
#include "testing/SampleLists.h"
#include "testing/WireCheck.h"

namespace {

// Bounds both the wait for the child's connection and a stalled read, so a sender that dies early
// cannot hang the parent.
constexpr int kWaitSeconds = 10;

const char *modeName(int mode) {
    switch (mode) {
        case 0:
            return "replace";
        case 1:
            return "update and add";
        default:
            return "update only";
    }
}

// The two lists of a sample in one record.
int routeLists(SampleLists &lists, WireForm form, ZqStream &s) {
    // Machines go before items on both sides, since sender and receiver share this function. If
    // the machines fail, the items are not tried and the result is 0.
    return routeInForm(lists.machines, form, s) && routeInForm(lists.items, form, s);
}

// ------------------------------------------------------------------ sender

int writeAll(int fd, const void *data, size_t n) {
    // A socket write may take fewer bytes than asked, so the loop advances by what was taken. Zero
    // or an error gives -1, an interrupted call included.
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done <= 0) return -1;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

// Runs in the child. Its loops over forms and modes must keep the order of those in runReceiver,
// which picks the form to decode by position alone.
int runSender(int port) {
    int fd = connectToLoopback(port);
    if (fd < 0) return 1;
    SampleLists sender;
    fillSenderSample(sender);
    int rc = 0;
    for (WireForm form : kWireForms) {
        for (int mode : {0, 1, 2}) {
            int ok = 0;
            std::vector<char> record = writeRecord(
                [&](ZqStream &s) {
                    // Only the sender sets the mode on its stream; the receiver's own reading
                    // function sets none.
                    s.updateMode = mode;
                    return routeLists(sender, form, s);
                },
                &ok);
            // A record that failed to encode is not written. The failure is kept in rc, which
            // reaches the parent as the child's exit status.
            if (!ok || writeAll(fd, record.data(), record.size()) != 0) rc = 1;
        }
    }
    close(fd);
    return rc;
}

// ---------------------------------------------------------------- receiver

int readAll(int fd, void *data, size_t n) {
    // The end of the connection before n bytes have come counts as failure, so callers never see a
    // partly filled buffer as success.
    char *p = static_cast<char *>(data);
    while (n > 0) {
        ssize_t done = read(fd, p, n);
        if (done <= 0) return -1;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

// One record as it came off the socket, record marks included.
int receiveRecord(int fd, std::vector<char> &record) {
    // Collects fragments until one is marked last, keeping each 4-byte mark in the buffer because
    // readRecord is given the record as it travelled.
    record.clear();
    for (;;) {
        unsigned char mark[4];
        if (readAll(fd, mark, 4) != 0) return -1;
        record.insert(record.end(), mark, mark + 4);
        // The top bit of the mark flags the last fragment and the other 31 bits are its length,
        // high byte first: 80 00 01 04 is a last fragment of 260 bytes.
        uint32_t length = (uint32_t(mark[0] & 0x7f) << 24) | (uint32_t(mark[1]) << 16) |
                          (uint32_t(mark[2]) << 8) | uint32_t(mark[3]);
        // Refuses a fragment above 16 MiB before the buffer grows, so a garbled mark cannot ask
        // for up to 2 GiB.
        if (length > (1u << 24)) return -1;
        // An offset is kept, not a pointer, because resize may move the buffer.
        size_t at = record.size();
        record.resize(at + length);
        if (readAll(fd, record.data() + at, length) != 0) return -1;
        if (mark[0] & 0x80) return 0;  // the last fragment
    }
}

std::string hexPreview(const std::vector<char> &record, size_t count) {
    std::string out;
    // Starts at 4 to skip the first record mark. A space follows each fourth byte: the first group
    // ends at i = 7, where (7 - 3) % 4 is 0.
    for (size_t i = 4; i < record.size() && i < 4 + count; ++i) {
        char byte[4];
        // Without the cast a byte such as 0x80 could be sign-extended and print as ffffff80, cut
        // to three characters.
        snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(record[i]));
        out += byte;
        if ((i - 3) % 4 == 0) out += ' ';
    }
    return out + "...";
}

void printMachines(const char *indent, SampleMachineList &list) {
    // Stops at a link without an element as well as at the end of the chain. A machine without a
    // status prints as -1 with an empty message.
    for (auto *l = list.associations.firstLink(); l && l->elem; l = l->next) {
        TestMachine *m = l->elem->object;
        TestStatus *st = l->elem->attribute;
        printf("%s%-4s state %-8s load %d   status %2d \"%s\"\n", indent, m->name.c_str(),
               m->state.empty() ? "-" : m->state.c_str(), m->load, st ? st->state : -1,
               st ? st->message.c_str() : "");
    }
    if (list.associations.count() == 0) printf("%s(none)\n", indent);
}

void printItems(const char *indent, SampleItemList &list) {
    for (auto *l = list.elements.firstLink(); l && l->elem; l = l->next) {
        TestItem *e = l->elem;
        printf("%s%-6s count %2d  note \"%s\"", indent, e->id.c_str(), e->count, e->note.c_str());
        std::vector<std::string> children = itemIds(e->children);
        for (const std::string &child : children) printf("  child %s", child.c_str());
        printf("\n");
    }
}

void describeSender() {
    // The parent fills its own copy of the sample only to print it; the child fills another after
    // the fork, and the two share no memory.
    SampleLists sender;
    fillSenderSample(sender);
    printf("The sender (a child process) holds these machines, each with its status:\n");
    printMachines("    ", sender.machines);
    printf("  (n3 does not route: its enableRoute() is 0, so it is never sent)\n");
    printf("and these items:\n");
    printItems("    ", sender.items);
    printf("  (hidden does not route and is never sent)\n\n");
    // Machines are found by name in a registry of this process, so those of the sender's sample
    // are dropped before the receiver's sample is filled.
    TestMachine::registry().clear();
}

int runReceiver(int listenFd, int port) {
    printf("Round trip of routable lists between two processes over 127.0.0.1:%d\n\n", port);
    describeSender();
    {
        SampleLists before;
        fillReceiverSample(before);
        printf("Before each reading the receiver (this process) holds:\n");
        printMachines("    ", before.machines);
        printItems("    ", before.items);
        printf("\n");
    }
    // The accept wait is in milliseconds (10 * 1000), the read wait in seconds.
    int fd = acceptWithin(listenFd, kWaitSeconds * 1000);
    if (fd < 0 || limitReadWait(fd, kWaitSeconds) != 0) {
        fprintf(stderr, "roundtrip_demo: the sender did not connect\n");
        return 1;
    }
    int failures = 0;
    for (WireForm form : kWireForms) {
        printf("=== %s form%s ===\n", wireFormName(form),
               form == WireForm::OlderUntagged ? " (as sent to a peer at version 150)" : "");
        for (int mode : {0, 1, 2}) {
            std::vector<char> record;
            if (receiveRecord(fd, record) != 0) {
                fprintf(stderr, "roundtrip_demo: the connection ended early\n");
                close(fd);
                return 1;
            }
            if (mode == 0) {
                printf("  %zu bytes per record (4-byte record mark included); it begins\n",
                       record.size());
                printf("    %s\n", hexPreview(record, 32).c_str());
            }
            // Fresh lists for each record, so elements added in one mode do not show up in the
            // next.
            SampleLists receiver;
            fillReceiverSample(receiver);
            // The whole record is already off the socket, so a decoding failure is only counted
            // and the next record still starts at its mark.
            int rc = readRecord(record, [&](ZqStream &s) { return routeLists(receiver, form, s); });
            printf("  update mode %d (%s): %s\n", mode, modeName(mode),
                   rc ? "read" : "READING FAILED");
            failures += !rc;
            printMachines("      ", receiver.machines);
            printItems("      ", receiver.items);
        }
        printf("\n");
    }
    close(fd);
    printf(
        "The machines a receiver holds are its own shared ones (found by name); in mode 0\n"
        "the list was emptied first, in mode 1 matches were updated and new keys added,\n"
        "in mode 2 only matches were updated.\n");
    return failures ? 1 : 0;
}

}  // namespace

int main(int, char **argv) {
    setProgramName(argv[0]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    registerTestContexts();
    int port = 0;
    // Listening starts before the fork, so the child can connect at once even if the parent has
    // not reached accept; the call also fills in port.
    int listenFd = listenOnLoopback(port);
    if (listenFd < 0) {
        perror("roundtrip_demo: listen");
        return 1;
    }
    // Empties the buffer before the fork so the child does not inherit pending output.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        perror("roundtrip_demo: fork");
        return 1;
    }
    if (child == 0) {
        close(listenFd);
        int rc = runSender(port);
        TestMachine::registry().clear();
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(rc);
    }
    int rc = runReceiver(listenFd, port);
    // Closed before waitpid so that a child whose connection was never accepted is cut off instead
    // of being waited for.
    close(listenFd);
    TestMachine::registry().clear();
    int status = 0;
    // Reaps the child. Death by a signal counts as failure just as a nonzero exit does, even when
    // the parent read each record.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "roundtrip_demo: the sender failed\n");
        rc = 1;
    }
    return rc;
}
