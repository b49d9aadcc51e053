// The master's command table: the 25 transactions it serves. Those whose
// work is not built yet fail their transaction with a log line naming it.
#pragma once

inline constexpr int kMasterCommandCount = 25;

// Registers every entry; answers how many were registered.
int registerMasterCommands();
