/*
 * Keeps the process's handlers in a vector indexed by transaction number. init sizes it, the
 * register methods fill it, and find and transaction_name read it. No lock is taken, so filling
 * must end before other threads look numbers up.
 */
#include "runtime/net/CommandTable.h"

CommandTable &CommandTable::instance() {
    // Never destroyed: connection threads may look numbers up while the
    // process exits.
    static CommandTable *table = new CommandTable;
    return *table;
}

void CommandTable::init(int size) {
    entries_.assign(static_cast<size_t>(size > 0 ? size : 0), Entry{});
}

int CommandTable::registerCommand(int number, const char *name, CommandHandler handler,
                                  void *data) {
    if (number < 0 || number >= size() || !handler) return 0;
    // Registering a number again replaces its name, handler and data.
    Entry &e = entries_[static_cast<size_t>(number)];
    e.name = name;
    e.handler = handler;
    e.data = data;
    return 1;
}

int CommandTable::registerCommands(std::span<const CommandRegistration> rows) {
    int made = 0;
    for (const CommandRegistration &row : rows)
        made += registerCommand(row.number, row.name, row.handler);
    return made;
}

const CommandTable::Entry *CommandTable::find(int number) const {
    if (number < 0 || number >= size()) return nullptr;
    const Entry &e = entries_[static_cast<size_t>(number)];
    // A slot within range but without a handler counts as unregistered.
    return e.handler ? &e : nullptr;
}

const char *transaction_name(int code) {
    const CommandTable::Entry *e = CommandTable::instance().find(code);
    return e ? e->name.c_str() : "Unknown";
}
