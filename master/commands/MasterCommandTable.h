// The master's command table: the 25 transactions it serves. Their work
// belongs to the master's control, role and small services, which are not
// built yet: each fails its transaction with a log line naming it.
#pragma once

inline constexpr int kMasterCommandCount = 25;

// Registers every entry; answers how many were registered.
int registerMasterCommands();
