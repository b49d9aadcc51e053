// The execution daemon's command table: the 42 transaction numbers it
// serves, each with its registered name and inbound class.
#pragma once

constexpr int kStartdCommandCount = 42;

// Fills the process's command table; answers the number of entries made.
int registerStartdCommands();
