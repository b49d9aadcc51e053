// The resource manager's command table: the 18 transactions it serves.
#pragma once

inline constexpr int kResMgrCommandCount = 18;

// Registers every entry; answers how many were registered.
int registerResMgrCommands();
