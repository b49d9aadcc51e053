// The region manager's command table: the 4 transactions it serves.
#pragma once

inline constexpr int kRegMgrCommandCount = 4;

// Registers every entry; answers how many were registered.
int registerRegMgrCommands();
