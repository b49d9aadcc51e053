/*
 * Builds a process's configuration object and swaps it in as the current one. reload drives the
 * whole path: read takes the master record and picks the shared-memory image or the files, then
 * install stamps the objects, registers the machines and publishes the pointer. Keywords and
 * stanzas from files or database rows pass through ConfigBuilder, while an image is decoded
 * straight into the object. Lookups search one tree per stanza type and hand the caller a counted
 * reference. A failed read never reaches install.
 */
#include "runtime/config/ZqConfig.h"

#include <sys/ipc.h>

#include <cstdlib>

#include "runtime/base/Log.h"
#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigBuilder.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfiguratorStartup.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqShmConfig.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/model/ZqMachine.h"

std::atomic<int> ZqConfig::global_config_count{0};
ZqCluster *ZqConfig::this_cluster = nullptr;
std::atomic<bool> ZqConfig::configurator_startup{false};

namespace {
// Stands for the reference that install took. current hands the pointer out without adding one, so
// it stays valid only while the caller keeps the configuration from being replaced or holds a
// reference.
std::atomic<ZqConfig *> inForce{nullptr};

const char *const kInstallRef = "ZqConfig::install";
const char *const kHeldRef = "ZqConfig";

}  // namespace

ZqConfig::ZqConfig() {
    registerConfigTypes();
}

ZqConfig::~ZqConfig() {
    releaseAll(mclusters_, kHeldRef);
    if (defaultMachineGroup_) defaultMachineGroup_->rel_ref(kHeldRef);
}

ZqConfig *ZqConfig::current() {
    return inForce.load();
}

ZqConfig *ZqConfig::install(ZqConfig *config) {
    config->get_ref(kInstallRef);
    // Stamping and machine registration come before the exchange, so whoever loads the new pointer
    // finds its objects already marked. The count is stored last: with 1 in force, the objects get
    // 2 first, and global_config_count turns 2 after the switch.
    const int count = global_config_count.load() + 1;
    config->stampObjects(count);
    config->registerMachines();
    ZqConfig *previous = inForce.exchange(config);
    this_cluster = config->cluster_;
    global_config_count.store(count);
    dprintfx(kConfigDebugFlag, "%s: configuration %d is in force.\n", programName(), count);
    return previous;
}

int ZqConfig::reload(ZqConfig *fresh, ConfigReport &report, ReadFrom from) {
    ZqConfig *old = current();
    // The path is copied before old can be released. masterConfig is null when the master path is
    // empty, which sends the choice to get_tarv_cfg.
    const string path = old && old->masterConfig() ? old->master_.path : get_tarv_cfg();
    if (fresh->read(path, report, from) != 0) {
        dprintfx(D::ALWAYS, "%s: the configuration was not re-read; the one in force stays.\n",
                 programName());
        // Nobody holds a reference on fresh yet, so it is deleted directly rather than by rel_ref.
        fresh->deallocate();
        return -1;
    }
    ZqConfig *previous = install(fresh);
    if (previous) previous->rel_ref(kInstallRef);
    return 0;
}

int ZqConfig::read(const string &masterPath, ConfigReport &report, ReadFrom from) {
    MasterConfig master;
    if (!readMasterConfig(masterPath, master, report)) return -1;
    master_ = master;
    // True when a database is named or no files are. A master record with both DATABASE and FILES
    // counts as elsewhere, so its files are not read here.
    const bool elsewhere = master.has(MasterConfig::DATABASE) || !master.has(MasterConfig::FILES);
    if (elsewhere && configurator_startup.load()) {
        string why;
        const int rc = runConfigurator(why);
        // A failed loader is only a warning, since an earlier image may still be readable below. A
        // negative rc has its reason in why; a positive one is reported as the number.
        if (rc != 0)
            report.warn(master.path, 0, string(),
                        rc < 0 ? why
                               : string::format("the configuration loader ended with %d", rc));
        // The loader records a key it had to choose in the master file.
        else if (readMasterConfig(masterPath, master, report))
            master_ = master;
    }
    // Where no files hold the configuration, the segment is the one source.
    const int key = firstShmKey();
    // With elsewhere set, the segment is tried even for ReadFrom::Files. A key of -1 means there
    // is none to look under. An image that does not decode falls through to the refusal or to the
    // files.
    if ((from == ReadFrom::ShmOrFiles || elsewhere) && key != -1) {
        ZqShmConfig segment(key, ZqShmConfig::kReader);
        if (segment.exists() && readFromShm(segment, master, report) == 1) return 0;
    }
    if (elsewhere) {
        report.refuse(master.path, 0,
                      master.has(MasterConfig::DATABASE)
                          ? "the configuration lives in the database " + master.dsn +
                                ", and no complete shared-memory image of it is there to read "
                                "(the configuration loader makes it)"
                          : string("the configuration comes from a configuration server, and no "
                                   "complete shared-memory image of it is there to read (the "
                                   "configuration loader makes it)"));
        return -1;
    }
    return readFiles(master, report);
}

int ZqConfig::readFiles(const MasterConfig &master, ConfigReport &report) {
    master_ = master;
    FileKeywords files;
    if (!readConfigFiles(master.configFile, files, report)) return -1;
    ConfigBuilder builder(*this, report);
    // The file values go in before the stanzas because ADMIN_FILE, read from cluster_ just below,
    // is one of them.
    builder.takeFileValues(files);
    keepAssignments(files);
    const string &adminFile = cluster_->stringValue(Kw::ADMIN_FILE);
    if (adminFile.empty()) {
        report.refuse(master.configFile, 0,
                      "ADMIN_FILE is not set; the administration file holds the machine stanzas");
        return -1;
    }
    std::vector<StanzaRecord> stanzas;
    uint64_t stamp = foldStamp(files.stamp, master.path);
    if (!readAdminFile(adminFile, stanzas, stamp, report)) return -1;
    // report is asked too, because a refusal recorded by an earlier step need not show in the
    // result of takeStanzas.
    if (!builder.takeStanzas(stanzas) || report.refused()) return -1;
    stamp_ = stamp;
    return 0;
}

int ZqConfig::readDatabase(const MasterConfig &master, ConfigReport &report) {
    master_ = master;
    string why;
    DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
    FileKeywords files;
    std::vector<StanzaRecord> stanzas;
    uint64_t stamp = 0;
    if (!db || !ConfigTables::load(*db.get(), files, stanzas, stamp, report, why)) {
        report.refuse(master.path, 0,
                      "the configuration cannot be read from the database " + master.dsn + ": " +
                          why);
        return -1;
    }
    return buildFrom(files, stanzas, stamp, report);
}

int ZqConfig::buildFrom(const FileKeywords &files, const std::vector<StanzaRecord> &stanzas,
                        uint64_t stamp, ConfigReport &report) {
    ConfigBuilder builder(*this, report);
    builder.takeFileValues(files);
    keepAssignments(files);
    if (!builder.takeStanzas(stanzas) || report.refused()) return -1;
    stamp_ = stamp;
    return 0;
}

int ZqConfig::readFromShm(ZqShmConfig &segment, const MasterConfig &master, ConfigReport &report) {
    const string where = string::format("shared memory segment %d (key 0x%08x)", segment.id(),
                                        static_cast<unsigned>(segment.key()));
    ShmImage::Buffers buffers;
    uint64_t stamp = 0;
    string why;
    // Decoding is tried only after the image was read. Failure is a warning with answer 0, not a
    // refusal, so read can turn to the files where they hold the configuration.
    if (!segment.readImage(buffers, stamp, why) || !ShmImage::decode(*this, buffers, why)) {
        report.warn(where, 0, string(), "the configuration image is not used: " + why);
        return 0;
    }
    master_ = master;
    stamp_ = stamp;
    return 1;
}

void ZqConfig::keepAssignments(const FileKeywords &files) {
    assignments_.clear();
    for (const auto &[id, a] : files.byKeyword) assignments_.push_back(a);
}

StanzaTree *ZqConfig::select_tree(int type) {
    switch (type) {
        case ConfigType::CLASS:
            return &classes_;
        case ConfigType::USER:
            return &users_;
        case ConfigType::GROUP:
            return &groups_;
        case ConfigType::CLUSTER:
            return &clusters_;
        case ConfigType::MACHINE_GROUP:
            return &machineGroups_;
        case ConfigType::MACHINE_STANZA:
            return &machines_;
        case ConfigType::REGION:
            return &regions_;
        default:
            // The adapter kinds share one tree. MCLUSTER has no tree and gives null; find_stanza
            // searches the vector for it.
            return ZqAdapter::isAdapterType(type) ? &adapters_ : nullptr;
    }
}

ConfigContext *ZqConfig::find_stanza(const string &name, int type) {
    if (type == ConfigType::MCLUSTER) {
        for (ZqMCluster *c : mclusters_) {
            if (c->name() != name) continue;
            c->get_ref("ZqConfig::find_stanza");
            return c;
        }
        return nullptr;
    }
    // The default machine group is kept in its own member, so a lookup by that name must be caught
    // before select_tree.
    if (type == ConfigType::MACHINE_GROUP && name == "default") {
        if (defaultMachineGroup_) defaultMachineGroup_->get_ref("ZqConfig::find_stanza");
        return defaultMachineGroup_;
    }
    StanzaTree *tree = select_tree(type);
    return tree ? tree->find(name) : nullptr;
}

ConfigContext *ZqConfig::get_stanza(const string &name, int type) {
    ConfigContext *stanza = find_stanza(name, type);
    return stanza ? stanza : find_stanza("default", type);
}

ZqMachineStanza *ZqConfig::findMachine(const string &host) {
    if (ConfigContext *byName = machines_.find(host)) {
        byName->rel_ref("StanzaTree::find");
        byName->get_ref("ZqConfig::findMachine");
        return static_cast<ZqMachineStanza *>(byName);
    }
    ZqMachineStanza *found = nullptr;
    machines_.forEach([&](ConfigContext &c) {
        auto &m = static_cast<ZqMachineStanza &>(c);
        // The walk goes on after a match, so the test of found keeps the first one. This alias
        // search runs only when no stanza has host as its name.
        if (!found && m.answersTo(host)) found = &m;
    });
    if (found) found->get_ref("ZqConfig::findMachine");
    return found;
}

int ZqConfig::firstShmKey() const {
    if (master_.has(MasterConfig::SHM_KEY)) {
        if (master_.shmKey != 0) return master_.shmKey;
        // Not honoured for set-user-id programs (secure_getenv).
        const char *env = secure_getenv("TARV_SHM_KEY");
        if (env && *env) {
            char *end = nullptr;
            long key = std::strtol(env, &end, 10);
            // The whole text must be a nonzero decimal number that fits an int: "1234" is taken,
            // while "0x10" stops at the x and is ignored. A rejected value leads to the derived
            // key.
            if (!*end && key != 0 && key >= INT32_MIN && key <= INT32_MAX)
                return static_cast<int>(key);
        }
    }
    return generateShmKey(1);
}

int ZqConfig::generateShmKey(int attempt) const {
    // ftok uses only the low eight bits of the attempt, so the range keeps the inputs distinct and
    // nonzero. It also needs the file to exist and fails with -1 otherwise.
    if (attempt < 1 || attempt > 254 || master_.path.empty()) return -1;
    key_t key = ftok(master_.path.c_str(), attempt);
    return key == static_cast<key_t>(-1) ? -1 : static_cast<int>(key);
}

void ZqConfig::stampObjects(int count) {
    setConfigCount(count);
    // Trees, multicluster vector and default machine group are stamped separately; a new container
    // of stanzas has to be added here, or its objects keep their old count.
    for (StanzaTree *tree : {&classes_, &users_, &groups_, &clusters_, &machineGroups_, &machines_,
                             &adapters_, &regions_})
        tree->forEach([count](ConfigContext &c) { c.setConfigCount(count); });
    for (ZqMCluster *c : mclusters_) c->setConfigCount(count);
    if (defaultMachineGroup_) defaultMachineGroup_->setConfigCount(count);
}

void ZqConfig::registerMachines() {
    machines_.forEach([](ConfigContext &c) {
        auto &stanza = static_cast<ZqMachineStanza &>(c);
        ZqMachine *machine = Machine::add_machine(stanza.name());
        if (machine)
            machine->set_master_node_exclusive(stanza.boolValue(Kw::MASTER_NODE_EXCLUSIVE));
    });
}

void ZqConfig::logTree(int type, uint64_t flags) {
    StanzaTree *tree = select_tree(type);
    if (!tree) return;
    tree->forEach([flags, tree](ConfigContext &c) {
        string line = string::format("%s %s:", tree->lockName(), c.name().c_str());
        for (Kw id : c.setKeywords())
            line.appendf(" %s=%s", Keywords::def(id).name, c.value(id).format().c_str());
        dprintfx(flags, "%s\n", line.c_str());
    });
}

void ZqConfig::print_SCHEDD_btree_info() {
    for (int type : {ConfigType::CLASS, ConfigType::USER, ConfigType::GROUP})
        logTree(type, kConfigDebugFlag);
}

void ZqConfig::print_STARTD_btree_info() {
    for (int type : {ConfigType::MACHINE_STANZA, ConfigType::ADAPTER, ConfigType::CLASS})
        logTree(type, kConfigDebugFlag);
}

int ZqConfig::isHybrid(int subType) {
    return ZqMachine::isHybridType(subType) ? 1 : 0;
}

void ZqConfig::insert_stringlist(Element *list, std::vector<string> &out) {
    if (!list) return;
    string text;
    // A lone string is treated as a list of one. In an array, null and non-string items are passed
    // over, and out keeps what it already held.
    if (list->type() == ZQ_TYPE_STRING) {
        out.push_back(list->to_string(text));
        return;
    }
    std::vector<Element *> *items = nullptr;
    if (!list->to_vector(items)) return;
    for (Element *item : *items)
        if (item && item->type() == ZQ_TYPE_STRING) out.push_back(item->to_string(text));
}
