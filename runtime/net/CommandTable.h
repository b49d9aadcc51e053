// The command table: one per process, indexed by transaction number. Each
// entry holds the registered name and the handler that serves the number
// (CommandDriver<T>::run for the inbound class T). A number without an
// entry is not served. The table is filled while the process initialises,
// before any connection is served, and only read afterwards.
#pragma once

#include <span>
#include <vector>

#include "runtime/base/String.h"

class Machine;
class ZqStream;

// Serves one request on the stream from the peer; nonzero when the stream
// may carry the next request, 0 when the connection is to be dropped.
using CommandHandler = int (*)(ZqStream &stream, Machine *peer, void *data);

// One row of a program's list of the transactions it serves.
struct CommandRegistration {
    int number;
    const char *name;
    CommandHandler handler;
};

class CommandTable {
  public:
    static constexpr int kDefaultSize = 227;

    struct Entry {
        string name;
        CommandHandler handler = nullptr;
        void *data = nullptr;
    };

    static CommandTable &instance();

    // Empties the table and gives it room for size numbers.
    void init(int size = kDefaultSize);
    // 1 when registered; 0 for a number outside the table or no handler.
    int registerCommand(int number, const char *name, CommandHandler handler, void *data = nullptr);
    // Registers each row; answers how many were registered.
    int registerCommands(std::span<const CommandRegistration> rows);
    // The entry serving number, or null.
    const Entry *find(int number) const;
    int size() const { return static_cast<int>(entries_.size()); }

  private:
    std::vector<Entry> entries_ = std::vector<Entry>(kDefaultSize);
};

// The registered name of a transaction number ("Unknown" when none).
const char *transaction_name(int code);
