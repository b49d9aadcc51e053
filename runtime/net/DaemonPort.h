// Whether a daemon already listens on a TCP port of this machine.
#pragma once

// 1 when the port cannot be bound because something holds it, 0 when it is
// free, -1 when the test itself failed (no socket).
int daemon_running(int port);
