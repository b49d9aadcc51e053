// Loopback TCP sockets for the tests and the demo that talk between
// processes. Every call answers -1 on failure; waits are bounded.
#pragma once

// A listening socket on 127.0.0.1 with a port the kernel picks; port gets it.
int listenOnLoopback(int &port);
// A connection to 127.0.0.1:port.
int connectToLoopback(int port);
// Accepts one connection, waiting at most timeoutMs.
int acceptWithin(int listenFd, int timeoutMs);
// Makes reads on fd give up after seconds without data (0 on success).
int limitReadWait(int fd, int seconds);
