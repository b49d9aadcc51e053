// A loopback port for a daemon a test starts. Ports a test picks by binding
// port 0 and closing come from the ephemeral range, where a parallel test's
// own pick or any outgoing connection may take them before the daemon
// binds. A ReservedPort lies below that range and is held, through a lock
// file, by this object for its lifetime, so that no other test using it
// takes the same port.
#pragma once

namespace standin {

class ReservedPort {
  public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;

    // The port, or -1 when none was free.
    int port() const { return port_; }

  private:
    int port_ = -1;
    int lockFd_ = -1;
};

}  // namespace standin
