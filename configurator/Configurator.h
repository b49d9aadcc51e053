// Configurator: the process object of Tarv_configurator, the set-user-id
// root program that puts the cluster configuration into the machine's
// configuration segment, removes the segments (-d), signals the local
// master (-u keyword) or hands the raw configuration to its parent (-r).
// It has no command table and no listeners: it does one action and ends.
#pragma once

#include "configurator/ZqConfigToShm.h"
#include "runtime/process/ZqSingleNetProcess.h"

extern const char *Configurator_cmdName;

class Configurator : public ZqSingleNetProcess {
public:
    static Configurator *theConfigurator;

    Configurator();
    ~Configurator() override;

    int initialize(int argc, char **argv) override;
    void config() override;
    void set_sigs() override;
    void usage() override;
    const char *myName() override;

    // The actions; each answers 0, or 8 after a caught ZqError.
    int deleteShm();
    int updateShm();
    int refreshShm();
    // The action the option word selects.
    int runAction();

protected:
    void startThreads() override {}
    int serve() override { return 0; }

private:
    // Only root and the administrator remove segments or signal the master.
    void requireAdministrator(const char *what);

    int options_ = ZqConfigToShm::CHECK;
    int keyword_ = ZqConfigToShm::NONE;
    string path_;
    string baseName_;
    ZqConfigToShm *config_ = nullptr;
};
