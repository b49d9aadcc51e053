// The starter's command table: the 19 transactions it serves, registered
// in order.
#pragma once

class CommandTable;

void registerStarterCommands(CommandTable &table);
