// ZqConfig: the configuration of a process, as read from the master
// configuration file and the configuration it names (the files, or the
// shared-memory image the configuration loader made of them). It holds this
// cluster's values (this_cluster), the stanza trees and the multicluster
// entries, and is reference-counted: a reconfiguration builds a new one and
// installs it, and the old one goes when its last holder lets it go.
//
// Locking: the process's "Configuration" read/write lock (the process
// frame's SemaphoreConfig) guards the configuration in force. Readers hold
// it shared; reload and install are called with it held for write. Within
// a configuration, each stanza tree has its own lock for the walks.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/MasterConfig.h"
#include "runtime/config/StanzaTree.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqMCluster.h"
#include "runtime/config/ZqMachineGroup.h"
#include "runtime/config/ZqMachineStanza.h"

class ConfigReport;
class ZqShmConfig;

class ZqConfig : public ConfigContext {
public:
    // Raised by every install: 1 after the first configuration, more after
    // reconfigurations.
    static std::atomic<int> global_config_count;
    // The cluster of the configuration in force (kept in step by install).
    static ZqCluster *this_cluster;
    // Set by a program that starts the system: where the configuration
    // lives in a database or on a configuration server, read runs the
    // configuration loader first, which makes or refreshes the segment.
    static std::atomic<bool> configurator_startup;

    enum class ReadFrom { Files, ShmOrFiles };

    ZqConfig();
    ~ZqConfig() override;

    const char *type_name() const override { return "ZqConfig"; }
    unsigned keywordScopes() const override { return 0; }

    // The configuration in force, null before the first install.
    static ZqConfig *current();
    // Makes config the configuration in force: takes a reference on it,
    // raises global_config_count, marks its objects current and registers
    // its machines with the machine registry. Answers the previous one,
    // whose reference passes to the caller (to release), or null.
    static ZqConfig *install(ZqConfig *config);
    // Reads fresh (a new, empty configuration nobody holds yet, typically
    // the process's allocateConfig) from the master file of the
    // configuration in force (get_tarv_cfg() before the first) and installs
    // it; the previous one is released. When the reading is refused nothing
    // changes, fresh is deleted and the answer is -1. The caller holds
    // "Configuration" for write.
    static int reload(ZqConfig *fresh, ConfigReport &report, ReadFrom from = ReadFrom::ShmOrFiles);

    // Reads the master configuration file, then the configuration it names:
    // with ShmOrFiles the complete shared-memory image when there is one,
    // otherwise the files. 0 on success; -1 when the configuration is
    // refused (report says why). For an empty object only.
    int read(const string &masterPath, ConfigReport &report, ReadFrom from = ReadFrom::ShmOrFiles);
    int readFiles(const MasterConfig &master, ConfigReport &report);
    // The configuration stored in the database of the process's connection
    // pool (DBConnectionPool::instance(), set up for master's TarvDB).
    int readDatabase(const MasterConfig &master, ConfigReport &report);
    // Builds the configuration objects of keywords and stanzas read from
    // elsewhere than the files (the database's rows); 0, or -1 when refused.
    int buildFrom(const FileKeywords &files, const std::vector<StanzaRecord> &stanzas,
                  uint64_t stamp, ConfigReport &report);
    // 1 when the configuration was read from the segment's image.
    int readFromShm(ZqShmConfig &segment, const MasterConfig &master, ConfigReport &report);

    // The master configuration record; null before read.
    MasterConfig *masterConfig() { return master_.path.empty() ? nullptr : &master_; }
    ZqCluster *cluster() const { return cluster_; }

    // A stanza by name and type code with a reference for the caller, null
    // when absent. Any adapter kind finds every adapter.
    ConfigContext *find_stanza(const string &name, int type);
    // The stanza of that name, else the "default" stanza of the type, with
    // a reference; null when neither exists.
    ConfigContext *get_stanza(const string &name, int type);
    // The tree of a stanza type; null for a type without one.
    StanzaTree *select_tree(int type);
    // The values every machine group inherits (the "default" machine group
    // stanza); null when the configuration has none.
    ZqMachineGroup *defaultMachineGroup() const { return defaultMachineGroup_; }
    // The machine stanza of a host (its name or an alias) with a reference,
    // or null.
    ZqMachineStanza *findMachine(const string &host);
    std::vector<ZqMCluster *> &getMClusterVector() { return mclusters_; }
    // The keywords of the configuration files in force, as written (empty
    // for a configuration read from the image).
    const std::vector<KeywordAssignment> &fileAssignments() const { return assignments_; }

    // Changes whenever the content of a file the configuration was read
    // from changes; the shared-memory image records it.
    uint64_t sourceStamp() const { return stamp_; }
    // The key the image is looked for under: the configured key
    // (TarvConfigShmKey), else, when the key is configured as 0,
    // TARV_SHM_KEY, else the key of the first attempt.
    int firstShmKey() const;
    // The shared-memory key of a key-search attempt (1 to 254), derived
    // from the master configuration file; -1 when it cannot be derived.
    int generateShmKey(int attempt) const;

    // Logs the stanza trees the job-queue and execution daemons use.
    void print_SCHEDD_btree_info();
    void print_STARTD_btree_info();

    // 1 for a machine type the configuration declares hybrid.
    static int isHybrid(int subType);
    // Appends the texts of a string element, or of the string elements of
    // an array element, to out.
    static void insert_stringlist(Element *list, std::vector<string> &out);

    // Defaults that the configuration loader's subclass replaces.
    bool inUse() const { return refCount() > 1; }
    virtual int merge() { return 1; }
    virtual int isUptoDate(ZqShmConfig *) { return 0; }
    virtual int select_substanza_list() { return 0; }
    virtual int deleteShm(int keep, int *semaphores, int *segments) { return 0; }
    virtual int updateShm() { return 0; }
    virtual void clearSubstanzas() {}
    void clear() override {}
    virtual void saveConfigFileStatus() {}

protected:
    // The configuration loader reads the master record before the rest.
    void setMasterConfig(const MasterConfig &master) { master_ = master; }
    // A configuration decoded from elsewhere takes the stamp of its bytes.
    void setSourceStamp(uint64_t stamp) { stamp_ = stamp; }

private:
    friend class ConfigBuilder;
    friend class ShmImage;

    // Stamps every object of the configuration with count.
    void stampObjects(int count);
    void registerMachines();
    void keepAssignments(const FileKeywords &files);
    void logTree(int type, uint64_t flags);

    MasterConfig master_;
    ZqCluster *cluster_ = nullptr;
    StanzaTree classes_{"ZqClass"};
    StanzaTree users_{"ZqUser"};
    StanzaTree groups_{"ZqGroup"};
    StanzaTree clusters_{"ZqCluster"};
    StanzaTree machineGroups_{"ZqMachineGroupSync"};
    StanzaTree machines_{"MachineSync"};
    StanzaTree adapters_{"ZqAdapter"};
    StanzaTree regions_{"ZqRegion"};
    ZqMachineGroup *defaultMachineGroup_ = nullptr;
    std::vector<ZqMCluster *> mclusters_;
    uint64_t stamp_ = 0;
    std::vector<KeywordAssignment> assignments_;
};
