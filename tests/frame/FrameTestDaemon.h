// The wire of the frame test daemon: its transaction numbers and the
// layout of each request, shared by the daemon, its tests and the
// benchmark.
//
//   Echo (50):          int v                       -> int v + 1
//   CmOnly (51):        int v                       -> int v + 1, only from the
//                                                      central manager named by -m
//   Spawn (53):         int exit code               -> int pid; the reaped child is
//                                                      logged "child <pid> exit <code>"
//   Send (54):          string host, int port, int tries (0: no limit), int value
//                                                   -> int 1 once queued; the outcome
//                                                      is logged "answer <n>" or
//                                                      "gaveup <tries>"
//   SendElsewhere (55): string host, int dead port, int live port, int value
//                                                   -> int 1; reInit answers 2 and the
//                                                      transaction moves to the live port
//   Communique (56):    string step id, int flag, int count, count host names
//                                                   -> int 1; the tree's nodes log
//                                                      "delivered <step>", the originator
//                                                      "failed <host> <code>"
//
// Options: -a address, -p stream port, -k route kind, -P kind=port (the
// port of another daemon kind), -o directory (events file "events"), -m the
// central manager's name, -t receive time-out in ms, -l log file, -d debug
// flags.
#pragma once

namespace FrameTest {
constexpr int kEcho = 50;
constexpr int kCmOnly = 51;
constexpr int kSpawn = 53;
constexpr int kSend = 54;
constexpr int kSendElsewhere = 55;
constexpr int kCommunique = 56;
}  // namespace FrameTest
