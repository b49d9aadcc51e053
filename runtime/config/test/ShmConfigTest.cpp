// The shared-memory image: written into a real System V segment by the
// test, read back into a configuration, and refused when it is incomplete,
// foreign or corrupt. Every segment and semaphore made here is removed.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>

#include "runtime/base/Error.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqClass.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqShmConfig.h"
#include "runtime/config/test/ConfigTestSupport.h"
#include "runtime/stream/ZqStream.h"

namespace {
// Each test starts from a configuration read from three small scratch files and encoded into a set
// of buffers. Most tests hand these buffers, sometimes damaged or enlarged, to a loader object
// that writes them into a segment, and a reader object then turns the segment back into buffers or
// a whole configuration. Private segments are found by identifier, keyed ones by a key built from
// the process id. Segments outlive the objects and the process that made them, so a guard has to
// be in place for each one.
const char *const kGlobal =
    "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n"
    "RESTARTS_PER_HOUR = 30\n"
    "TARV_ADMIN = root\n";
// Each of the eight stanza types compared after the round trip occurs here at least once. Some
// values are left out on purpose: short sets no nice and takes 3 from the default class, and
// neither m1 nor racks sets max_starters, so m1 gets 3 from the default machine group.
const char *const kAdmin =
    "default: type = class\n    nice = 3\n"
    "short: type = class\n    wall_clock_limit = 10:00\n"
    "default: type = user\n    default_class = short\n"
    "bob: type = user\n"
    "staff: type = group\n    admin = bob\n"
    "default: type = machine_group\n    max_starters = 3\n"
    "racks: type = machine_group\n    region = r1\n"
    "m1: type = machine\n    machine_group = racks\n    adapter_stanzas = m1_eth0\n"
    "m2: type = machine\n"
    "m1_eth0: type = adapter\n    adapter_name = eth0\n"
    "r1: type = region\n    region_mgr_list = m1\n"
    "here: type = cluster\n    local = true\n"
    "there: type = cluster\n    inbound_schedd_hosts = t1\n    outbound_schedd_hosts = m2\n";

// A segment the test made, removed at the end (with the semaphore of its
// key when it has one).
struct SegmentGuard {
    // Zero is a valid segment identifier, so -1 stands for none.
    int id = -1;
    int key = IPC_PRIVATE;
    // The identifier covers a private segment, which no key can find. The key covers whatever
    // segment is under it at the end, even when a larger one has replaced the first.
    ~SegmentGuard() {
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        if (key != IPC_PRIVATE) {
            // Without IPC_CREAT this only looks the semaphore up, so a test that never made one
            // leaves nothing behind.
            int sem = semget(key, 1, 0);
            if (sem >= 0) semctl(sem, 0, IPC_RMID);
            int other = shmget(key, 0, 0);
            if (other >= 0) shmctl(other, IPC_RMID, nullptr);
        }
    }
};

// source_ lives from SetUp to TearDown on the reference "test"; guard_ removes its segment later,
// when the fixture object is destroyed. guard_ remembers one identifier, so a test may call
// writePrivate once.
class ShmConfig : public ::testing::Test {
protected:
    // The files form a chain: Tarv.cfg names Tarv_config, whose ADMIN_FILE names Tarv_admin. The
    // reference is taken before the first assertion because TearDown runs even after a fatal
    // failure here and must have something to release.
    void SetUp() override {
        master_ = dir_.write("Tarv.cfg", "TarvConfig = Tarv_config\n").c_str();
        dir_.write("Tarv_config", kGlobal);
        dir_.write("Tarv_admin", kAdmin);
        source_ = new ZqConfig;
        source_->get_ref("test");
        ASSERT_EQ(source_->read(master_, report_, ZqConfig::ReadFrom::Files), 0);
        string error;
        ASSERT_TRUE(ShmImage::encode(*source_, ShmImage::kImageCommand, buffers_, error))
            << error.c_str();
    }
    void TearDown() override { source_->rel_ref("test"); }

    // Writes buffers into a new private segment; answers its identifier.
    int writePrivate(const ShmImage::Buffers &buffers) {
        ZqShmConfig writer(IPC_PRIVATE, ZqShmConfig::kLoader);
        EXPECT_EQ(writer.lock(), 0);
        string error;
        // The image carries the stamp of the source, so a test can tell that the stamp came
        // through the segment.
        EXPECT_EQ(writer.writeImage(buffers, source_->sourceStamp(), error), 0) << error.c_str();
        guard_.id = writer.id();
        return writer.id();
    }

    // Reads the segment into a new configuration; null when refused.
    ZqConfig *readBack(int id, std::string *why = nullptr) {
        // Nothing is read from the scratch files: the master settings are copied from source_ and
        // the rest must come from the segment.
        std::unique_ptr<ZqShmConfig> reader(ZqShmConfig::forId(id));
        auto *config = new ZqConfig;
        ConfigReport report;
        MasterConfig master = *source_->masterConfig();
        // Only 1 means that the image was taken. On refusal the last report entry holds the
        // reason, and why keeps its old text when the report is empty.
        if (config->readFromShm(*reader, master, report) != 1) {
            if (why && !report.entries().empty()) *why = report.entries().back().text.c_str();
            // No reference has been taken yet, so the object is deallocated directly instead of
            // released.
            config->deallocate();
            return nullptr;
        }
        // The caller owes one rel_ref("test") for a configuration that is not null.
        config->get_ref("test");
        return config;
    }

    ScratchDir dir_;
    string master_;
    ConfigReport report_;
    ZqConfig *source_ = nullptr;
    // The position in the set decides the stanza type: the tests below rely on classes at 0, users
    // at 1 and the cluster at 5.
    ShmImage::Buffers buffers_;
    SegmentGuard guard_;
};

TEST_F(ShmConfig, AnImageReadsBackIntoTheSameConfiguration) {
    const int id = writePrivate(buffers_);
    std::unique_ptr<ZqShmConfig> segment(ZqShmConfig::forId(id));
    struct ipc_perm perm {};
    ASSERT_EQ(segment->getShmPerm(perm), 0);
    // 0744 marks a complete image: all may read it and only the owner may write.
    EXPECT_EQ(perm.mode & 0777, 0744u);
    EXPECT_EQ(perm.uid, geteuid());

    ZqConfig *back = readBack(id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sourceStamp(), source_->sourceStamp());
    EXPECT_EQ(back->cluster()->intValue(Kw::RESTARTS_PER_HOUR), 30);
    EXPECT_EQ(back->cluster()->administrators(), (std::vector<string>{"root"}));
    for (int type : {ConfigType::CLASS, ConfigType::USER, ConfigType::GROUP, ConfigType::CLUSTER,
                     ConfigType::MACHINE_GROUP, ConfigType::MACHINE_STANZA, ConfigType::ADAPTER,
                     ConfigType::REGION})
        EXPECT_EQ(back->select_tree(type)->size(), source_->select_tree(type)->size()) << type;

    ConfigContext *shortClass = back->find_stanza("short", ConfigType::CLASS);
    ASSERT_NE(shortClass, nullptr);
    // The limit 10:00 is ten minutes, so 10 * 60 = 600 seconds.
    EXPECT_EQ(static_cast<ZqClass *>(shortClass)->wallClockHard(), 600);
    EXPECT_EQ(static_cast<ZqClass *>(shortClass)->nice(), 3);
    // A find hands out a reference, which the caller releases under the name of the call that took
    // it.
    shortClass->rel_ref("StanzaTree::find");

    ZqMachineStanza *m1 = back->findMachine("m1");
    ASSERT_NE(m1, nullptr);
    // m1 names no region itself; r1 reaches it through its group racks.
    EXPECT_EQ(m1->region(), "r1");
    EXPECT_EQ(m1->maxStarters(), 3);
    ASSERT_EQ(m1->adapters().size(), 1u);
    EXPECT_EQ(m1->adapters()[0]->adapterName(), "eth0");
    m1->rel_ref("ZqConfig::findMachine");
    ASSERT_NE(back->defaultMachineGroup(), nullptr);
    EXPECT_EQ(back->defaultMachineGroup()->intValue(Kw::MAX_STARTERS), 3);
    EXPECT_TRUE(back->cluster()->checkRegionManager("r1", "m1"));

    ZqMCluster *local = back->cluster()->getMCluster();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->name(), "here");
    local->rel_ref("ZqCluster::getMCluster");
    std::vector<string> hosts;
    EXPECT_EQ(back->cluster()->getLocalOutboundScheddList("there", hosts), 0);
    // The entry there has t1 for inbound and m2 for outbound hosts, so m2 alone shows that the
    // right list was used.
    EXPECT_EQ(hosts, (std::vector<string>{"m2"}));
    back->rel_ref("test");
}

TEST_F(ShmConfig, TheDefaultsComeFirstInEachBuffer) {
    // The class buffer: the "default" key first, "short" after it, the end.
    auto s = NetRecordStream::overMemory(buffers_[0]);
    // The direction must be set before skiprecord, which moves to the record the elements are read
    // from.
    s->decode();
    ASSERT_TRUE(s->skiprecord());
    std::vector<std::string> keys;
    for (;;) {
        Element *key = nullptr;
        ASSERT_TRUE(Element::route_decode(*s, key));
        ElementHolder holdKey(key);
        // A buffer is a row of pairs, a string key and then its object, closed by the integer -1.
        // A key that is not a string therefore has to be the end.
        if (key->type() != ZQ_TYPE_STRING) {
            int end = 0;
            EXPECT_TRUE(key->to_int(end));
            EXPECT_EQ(end, -1);
            break;
        }
        string name;
        keys.push_back(key->to_string(name).c_str());
        Element *object = nullptr;
        ASSERT_TRUE(Element::route_decode(*s, object));
        ElementHolder holdObject(object);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"default", "short"}));
}

TEST_F(ShmConfig, ACorruptImageIsRefused) {
    using Header = ShmImage::Header;
    // Each case damages one part of a finished image and names the words expected in the refusal,
    // so it also shows which check caught it. A length of UINT64_MAX would wrap round when added
    // to any offset above 0, so a plain end-of-buffer sum could not catch it. The flipped stamp
    // must fail on the checksum, which shows that the checksum covers the stamp as well as the
    // payload.
    const struct {
        const char *name;
        std::function<void(Header &, char *payload)> damage;
        const char *says;
    } cases[] = {
        {"foreign magic", [](Header &h, char *) { h.magic[0] = 'X'; },
         "holds no configuration image"},
        {"other version", [](Header &h, char *) { h.version = 2; }, "has version 2"},
        {"too large", [](Header &h, char *) { h.totalSize = uint64_t(1) << 40; }, "claims"},
        {"moved buffer", [](Header &h, char *) { h.buffers[2].offset += 1; }, "buffer 2"},
        {"endless buffer", [](Header &h, char *) { h.buffers[0].length = UINT64_MAX; }, "buffer 0"},
        {"buffers swapped",
         [](Header &h, char *) { std::swap(h.buffers[0].type, h.buffers[1].type); }, "buffer 0"},
        {"flipped byte", [](Header &, char *payload) { payload[5] ^= 0x40; }, "checksum"},
        {"flipped stamp", [](Header &h, char *) { h.sourceStamp ^= 1; }, "checksum"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SegmentGuard guard;
        ZqShmConfig writer(IPC_PRIVATE, ZqShmConfig::kLoader);
        string error;
        ASSERT_EQ(writer.writeImage(buffers_, 1, error), 0);
        guard.id = writer.id();
        void *at = shmat(writer.id(), nullptr, 0);
        // shmat reports failure as the pointer value -1, not as null.
        ASSERT_NE(at, reinterpret_cast<void *>(-1));
        // The damage is done on a local copy of the header, then copied back; the payload, which
        // starts right behind the header, is changed in place.
        Header h;
        std::memcpy(&h, at, sizeof h);
        c.damage(h, static_cast<char *>(at) + sizeof h);
        std::memcpy(at, &h, sizeof h);
        shmdt(at);
        std::string why;
        ZqConfig *back = readBack(writer.id(), &why);
        EXPECT_EQ(back, nullptr);
        if (back) back->rel_ref("test");
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

TEST_F(ShmConfig, WellFramedButUndecodableBuffersAreRefused) {
    // The damage is done before writeImage, so header and checksum agree with the bad bytes and
    // the refusal has to come from decoding them.
    const struct {
        const char *name;
        std::function<void(ShmImage::Buffers &)> damage;
        // For the one case that is accepted this text is not looked at.
        const char *says;
    } cases[] = {
        {"half a class buffer", [](ShmImage::Buffers &b) { b[0].resize(b[0].size() / 2); },
         "Cannot route"},
        {"users in the class buffer", [](ShmImage::Buffers &b) { b[0] = b[1]; }, "foreign object"},
        {"no cluster",
         [](ShmImage::Buffers &b) {
             // This builds a cluster buffer that is correct but empty: one finished record holding
             // only the end element -1. Decoding it works, and the missing cluster is what must be
             // noticed.
             auto s = NetRecordStream::overMemory();
             s->encode();
             IntElement end(-1);
             end.route(*s);
             s->endofrecord(1);
             b[5] = s->buffer();
         },
         "holds no cluster named zq_cluster"},
        {"empty buffer", [](ShmImage::Buffers &b) { b[2].clear(); }, "Cannot route"},
        {"class buffer twice",
         [](ShmImage::Buffers &b) { b[0].insert(b[0].end(), b[0].begin(), b[0].end()); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so the damage of one does not carry over to the next.
        ShmImage::Buffers damaged = buffers_;
        c.damage(damaged);
        SegmentGuard guard;
        ZqShmConfig writer(IPC_PRIVATE, ZqShmConfig::kLoader);
        string error;
        ASSERT_EQ(writer.writeImage(damaged, 1, error), 0);
        guard.id = writer.id();
        std::string why;
        ZqConfig *back = readBack(writer.id(), &why);
        if (std::string(c.name) == "class buffer twice") {
            // The second copy follows the end element: never read.
            ASSERT_NE(back, nullptr);
            back->rel_ref("test");
            continue;
        }
        EXPECT_EQ(back, nullptr);
        if (back) back->rel_ref("test");
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

TEST_F(ShmConfig, IncompleteAndUndersizedSegmentsAreNotRead) {
    const int id = writePrivate(buffers_);
    std::unique_ptr<ZqShmConfig> segment(ZqShmConfig::forId(id));
    // The image itself stays whole; only the mode changes from 0744 to 0700, and that alone must
    // stop the reader.
    ASSERT_EQ(segment->setShmMode(ZqShmConfig::kIncompleteMode), 0);
    std::string why;
    EXPECT_EQ(readBack(id, &why), nullptr);
    EXPECT_NE(why.find("not complete (mode 700)"), std::string::npos) << why;
    // 0766 adds the write bits 0022 for group and others to the accepted 0744.
    ASSERT_EQ(segment->setShmMode(0766), 0);  // writable by others: not ours either
    EXPECT_EQ(readBack(id, &why), nullptr);

    SegmentGuard tiny;
    // The mode is that of a complete image, so the 16 bytes are what gets the segment refused.
    tiny.id = shmget(IPC_PRIVATE, 16, IPC_CREAT | 0744);
    ASSERT_GE(tiny.id, 0);
    EXPECT_EQ(readBack(tiny.id, &why), nullptr);
    EXPECT_NE(why.find("smaller than an image header"), std::string::npos) << why;
}

TEST_F(ShmConfig, ALargerImageReplacesTheLoadersSmallSegment) {
    ShmImage::Buffers big = buffers_;
    // A long comment on the class: the image outgrows the first page.
    auto *wide = new ZqClass("wide");
    ContextRef hold(wide, "test");
    ConfigValue comment(ValueKind::String);
    // With 20000 characters the comment alone is longer than a page of 4096 bytes.
    comment.setText(string(std::string(20000, 'x')));
    wide->setValue(Kw::CLASS_COMMENT, comment);
    source_->select_tree(ConfigType::CLASS)->insert(wide);
    string error;
    // buffers_ was encoded in SetUp, before the class was added, so the configuration has to be
    // encoded again.
    ASSERT_TRUE(ShmImage::encode(*source_, ShmImage::kImageCommand, big, error));

    SegmentGuard guard;
    // The low 16 bits of the process id keep parallel runs apart: process 0x1a2b uses key
    // 0x54561a2b. The upper half differs between the tests that use a key.
    guard.key = 0x54560000 | (getpid() & 0xffff);
    ZqShmConfig writer(guard.key, ZqShmConfig::kLoader);
    ASSERT_EQ(writer.lock(), 0);
    writer.attachShm();  // makes the one-page segment
    EXPECT_EQ(writer.verifyShm(), 1);
    // The segment just made is too small, so the writer must put a larger one under the same key,
    // where the reader below looks for it.
    ASSERT_EQ(writer.writeImage(big, 9, error), 0) << error.c_str();
    ZqShmConfig reader(guard.key, ZqShmConfig::kReader);
    ShmImage::Buffers out;
    uint64_t stamp = 0;
    std::string why;
    string reason;
    ASSERT_TRUE(reader.readImage(out, stamp, reason)) << reason.c_str();
    EXPECT_EQ(stamp, 9u);
    EXPECT_EQ(out, big);
}

// A process whose configuration lives in a database reads it from the
// image the loader made, found by the configured key.
TEST_F(ShmConfig, TheProcessReadsTheImageUnderTheConfiguredKey) {
    SegmentGuard guard;
    guard.key = 0x54570000 | (getpid() & 0xffff);
    {
        ZqShmConfig writer(guard.key, ZqShmConfig::kLoader);
        ASSERT_EQ(writer.lock(), 0);
        string error;
        ASSERT_EQ(writer.writeImage(buffers_, 42, error), 0) << error.c_str();
        // Writing is over and the semaphore free before the process side starts, as with a loader
        // that has finished its work.
        ASSERT_EQ(writer.unlock(), 0);
    }
    string master(dir_.write("db.cfg", "TarvDB = tarvdb\nTarvConfigShmKey = " +
                                           std::to_string(guard.key) + "\n")
                      .c_str());
    ConfigReport report;
    auto *config = new ZqConfig;
    ASSERT_EQ(config->read(master, report, ZqConfig::ReadFrom::ShmOrFiles), 0);
    // The number 42 was given only to writeImage, so finding it here proves that the values came
    // from the segment.
    EXPECT_EQ(config->sourceStamp(), 42u);
    EXPECT_EQ(config->cluster()->intValue(Kw::RESTARTS_PER_HOUR), 30);
    config->deallocate();

    // Without the image the database configuration cannot be read here.
    int id = shmget(guard.key, 0, 0);
    ASSERT_GE(id, 0);
    // The guard will then find no segment under the key and has only the semaphore left to remove.
    ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
    ConfigReport second;
    auto *again = new ZqConfig;
    EXPECT_EQ(again->read(master, second, ZqConfig::ReadFrom::ShmOrFiles), -1);
    EXPECT_TRUE(mentions(second, "lives in the database tarvdb"));
    again->deallocate();
}

TEST_F(ShmConfig, LoadersTakeTheSemaphoreInTurn) {
    SegmentGuard guard;
    guard.key = 0x54580000 | (getpid() & 0xffff);
    ZqShmConfig first(guard.key, ZqShmConfig::kLoader);
    ZqShmConfig second(guard.key, ZqShmConfig::kLoader);
    ASSERT_EQ(first.lock(), 0);
    // The lookup does not create, so success shows that lock made the semaphore. Its value is 1
    // when free and 0 when held.
    int sem = semget(guard.key, 1, 0);
    ASSERT_GE(sem, 0);
    EXPECT_EQ(semctl(sem, 0, GETVAL), 0);  // held
    ASSERT_EQ(first.unlock(), 0);
    EXPECT_EQ(semctl(sem, 0, GETVAL), 1);
    ASSERT_EQ(second.lock(), 0);
    EXPECT_EQ(semctl(sem, 0, GETVAL), 0);
    ASSERT_EQ(second.unlock(), 0);
    // A reader does not make a semaphore that is not there.
    ZqShmConfig reader(guard.key + 1, ZqShmConfig::kReader);
    EXPECT_EQ(reader.lock(), -1);
    bool thrown = false;
    try {
        reader.attachShm();
    } catch (ZqError *e) {
        thrown = true;
        // The error is thrown as a pointer, so the handler has to delete it.
        delete e;
    }
    EXPECT_TRUE(thrown);
}
}  // namespace

// A loader rewriting the image in place while a reader copies it: every
// copy is one whole image, the old one or the new one.
TEST_F(ShmConfig, AReaderSeesTheOldOrTheNewImageNeverAMix) {
    // Two images alternate below, each with its own stamp: buffers_ goes with 1 and other with 2.
    // A copy that pairs a stamp with the wrong buffers, or matches neither set, counts as mixed.
    ShmImage::Buffers other = buffers_;
    auto *wide = new ZqClass("wide");
    ContextRef hold(wide, "test");
    ConfigValue comment(ValueKind::String);
    comment.setText(string(std::string(200000, 'y')));
    wide->setValue(Kw::CLASS_COMMENT, comment);
    source_->select_tree(ConfigType::CLASS)->insert(wide);
    string error;
    ASSERT_TRUE(ShmImage::encode(*source_, ShmImage::kImageCommand, other, error));

    SegmentGuard guard;
    guard.key = 0x54590000 | (getpid() & 0xffff);
    {
        // The larger image first: every later write fits in place.
        ZqShmConfig writer(guard.key, ZqShmConfig::kLoader);
        ASSERT_EQ(writer.lock(), 0);
        ASSERT_EQ(writer.writeImage(other, 2, error), 0) << error.c_str();
    }
    constexpr int kWrites = 4000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: a normal return would run the destructor of its copy of
    // guard and remove the segment the parent is still reading. Exit code 2 means that the lock
    // failed, 3 that a write did.
    if (child == 0) {
        ZqShmConfig writer(guard.key, ZqShmConfig::kLoader);
        if (writer.lock() != 0) _exit(2);
        for (int i = 0; i < kWrites; ++i) {
            string e;
            // Even passes write the small image and odd ones the large, so pass 0 writes stamp 1
            // and pass 3999 ends with stamp 2.
            if (writer.writeImage(i % 2 ? other : buffers_, i % 2 ? 2 : 1, e) != 0) _exit(3);
        }
        _exit(0);
    }
    int reads = 0, failures = 0, mixed = 0;
    std::string lastWhy;
    for (;;) {
        int status = 0;
        // WNOHANG makes this a poll that gives 0 while the child runs. It is taken before the
        // read, so one last read follows the end of the child.
        const bool done = waitpid(child, &status, WNOHANG) == child;
        ZqShmConfig reader(guard.key, ZqShmConfig::kReader);
        ShmImage::Buffers out;
        uint64_t stamp = 0;
        string why;
        ++reads;
        if (!reader.readImage(out, stamp, why)) {
            // A refusal is a failure too: a reader that meets a rewrite half done must still end
            // up with a whole image.
            ++failures;
            lastWhy = why.c_str();
        } else if (!(stamp == 1 && out == buffers_) && !(stamp == 2 && out == other)) {
            ++mixed;
        }
        if (done) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            break;
        }
    }
    EXPECT_EQ(failures, 0) << "of " << reads << " reads; the last: " << lastWhy;
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}
