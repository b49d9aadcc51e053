/*
 * Appends event lines to a file and turns a one-int request into a command's status.
 */
#include "testing/TestDaemonSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

void appendEvent(const string &dir, const string &line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    string path = dir + "/events";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The lock covers this process's threads; O_APPEND puts another process's write at the file's
    // end too.
    string text = line + "\n";
    ssize_t ignored = write(fd, text.c_str(), static_cast<size_t>(text.length()));
    (void)ignored;
    close(fd);
}

bool readRequestInt(ZqStream &s, int &v) {
    s.decode();
    return s.skiprecord() && s.route(v);
}

void IntRequestIn::do_command() {
    int v = 0;
    status_ = readRequestInt(stream(), v) ? answer(v) : 0;
}
