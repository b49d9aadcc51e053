// Machine: a machine of the cluster as the runtime knows it. This part
// holds the name, the peer protocol version, which the list writers and
// readers consult (under the machine's "protocol lock") to choose the forms
// an older peer understands, and the process-wide registry of machines by
// name. The fields of a machine are ZqMachine's.
#pragma once

#include <netinet/in.h>

#include <mutex>
#include <vector>

#include "runtime/model/Context.h"

class ZqMachine;

class Machine : public Context {
  public:
    // The protocol version this system speaks.
    static constexpr int kProtocolVersion = 210;

    // Makes the machine objects of this process; daemons point it at their
    // own ZqMachine subclass. Null makes plain ZqMachines.
    using AllocFcn = ZqMachine *(*)();
    static AllocFcn _allocFcn;

    explicit Machine(const string &name = string());
    ~Machine() override;

    const string &name() const { return name_; }
    // Renames the machine; 0 (nothing changed) for a registered machine,
    // whose name is its key in the registry.
    int setName(const string &name);

    // The version the peer last announced on an authenticated connection;
    // 0 when it never did.
    int getLastKnownVersion();
    void setLastKnownVersion(int version);

    // List membership: the key is a string element of the name.
    virtual Element *key() const;
    virtual int matches(Element *key) const;
    // A list of machines finds a received key by its name (see
    // AttributedList): matches holds exactly for the text of key().
    static constexpr bool kMatchesByName = true;
    // Whether the machine goes out with the list it is in: what the
    // routing transaction answers for it (RouteFilter.h), 1 without one.
    virtual int enableRoute() const;

    // 0 when the two names name the same machine (compared ignoring case),
    // nonzero otherwise.
    static int nameCompare(const string &a, const string &b);

    // Traced with "+REF(MACHINE)" and "-REF(MACHINE)" when both the
    // reference-count and the machine debug categories are on.
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    // A new machine object through _allocFcn, not registered, count 0.
    static ZqMachine *createMachine();

    // The registry. get_machine answers the registered machine of that name
    // or null, without a reference (the registry's own keeps it alive until
    // remove_machine); find_machine does the same and takes a reference for
    // the caller when withRef is nonzero.
    static ZqMachine *get_machine(const string &name);
    static ZqMachine *find_machine(const string &name, int withRef);
    // The registered machine that a string key names, with a reference for
    // the caller; null for an unknown name or a key that is not a string
    // (within a RegisterUnknownMachines scope an unknown name is
    // registered instead).
    static ZqMachine *locate(Element &key);

    // While one lives on a thread, machines that records of this process's
    // own files name are registered when they are not known (a machine
    // taken out of the configuration still appears in the jobs stored
    // while it was in); names from peers are never registered this way.
    class RegisterUnknownMachines {
      public:
        RegisterUnknownMachines();
        ~RegisterUnknownMachines();
        RegisterUnknownMachines(const RegisterUnknownMachines &) = delete;
        RegisterUnknownMachines &operator=(const RegisterUnknownMachines &) = delete;

      private:
        bool saved_;
    };
    // Whether this thread is within such a scope (for threads that decode
    // on its behalf).
    static bool registeringUnknownMachines();
    // A new unregistered machine of the key's name (count 0); null for a
    // key that is not a string.
    static ZqMachine *allocate(Element &key);
    // The registered machine of that name, made and registered when there
    // is none yet; the registry holds one reference on each machine.
    static ZqMachine *add_machine(const string &name);
    // Every registered machine, ordered by name, each with a reference for
    // the caller (taken under the registry lock).
    static std::vector<ZqMachine *> machinesByName(const char *label);
    // Unregisters the machine and drops the registry's reference; 1 when
    // it was registered, 0 otherwise.
    static int remove_machine(const string &name);
    // Registers addr as one more address of the registered machine of that
    // name: the machine, or null when there is none.
    static ZqMachine *add_aux_in_addr(const string &name, const in_addr &addr);
    std::vector<in_addr> auxAddresses();

  protected:
    string name_;

  private:
    Semaphore protocolLock_{1, 0};
    int lastKnownVersion_ = 0;
    bool registered_ = false;  // changed only under the registry lock
    std::mutex auxLock_;
    std::vector<in_addr> aux_;
};

// The protocol version of the peer the calling thread is exchanging with:
// the version the connection in progress announced, else the one last
// recorded for the peer machine; Machine::kProtocolVersion (and *known
// false) when the thread names no peer or a machine never heard from.
int peerProtocolVersion(bool *known = nullptr);
