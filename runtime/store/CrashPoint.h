// A hook for tests only: TARVEX_STORE_CRASH_AT=<point>:<n> makes the
// process _exit(kExitCode) the n-th time it reaches the named point of the
// queue files' writing, standing in for a crash or power cut there. Without
// the variable every point is passed through.
//
// Points: "journal-append" (half of an append written), "journal-written"
// (an append written, not yet synced), "checkpoint-write" (half of a new
// checkpoint's records written), "checkpoint-journal" (a new checkpoint and
// the journal it starts synced under their hidden names), "journal-renamed"
// (that journal in place, its checkpoint not yet), "checkpoint-renames"
// (between the renames that install a checkpoint), "checkpoint-installed"
// (a checkpoint in place), "journal-restart" (a new queue's journal
// emptied, its header not yet written).
#pragma once

namespace CrashPoint {

constexpr int kExitCode = 86;

// True when this arrival at point is the one the hook chose.
bool due(const char *point);
[[noreturn]] void crash();

inline void at(const char *point) {
    if (due(point)) crash();
}

}  // namespace CrashPoint
