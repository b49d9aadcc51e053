// Writes the seeds of the fuzz targets into <corpus>/<target>/seed-*:
// the golden files of the list forms, and for every other reader what this
// system's own writers produce (the sample job in the route contexts that
// carry it, the embedded configuration and its shared-memory image, queue
// records and journals, status, usage and history files, a received file,
// signed datagrams and credentials). scripts/fuzz.sh --seeds runs it; the
// seeds are kept in the tree.
//   fuzz_seeds <corpus directory> <source directory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "resmgr/JobKeySetManager.h"
#include "resmgr/RmdSchedulerRegistrationManager.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/ReturnData.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/RmRegistrationParms.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/RouteContexts.h"
#include "runtime/model/Status.h"
#include "runtime/net/Connection.h"
#include "runtime/security/DatagramSignature.h"
#include "runtime/security/SignedCredential.h"
#include "runtime/security/test/TestMaterial.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/HistoryStream.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/NetFile.h"
#include "runtime/store/QueueDbm.h"
#include "runtime/store/QueueJournal.h"
#include "runtime/store/RecordFrame.h"
#include "runtime/store/ReservationQueue.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Job.h"
#include "runtime/store/SealedFile.h"
#include "runtime/store/StatusFile.h"
#include "runtime/store/UsageFile.h"
#include "lib/ContextList.h"
#include "testing/ReportClient.h"
#include "testing/TestContexts.h"
#include "testing/WireCheck.h"
#include "tests/model/ModelSample.h"

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

namespace {

// Set from the command line in main before the first seed is written, and read by seed() to build
// each path; the functions that write seeds depend on that order.
std::string corpus;
std::string source;

// A file that can't be opened ends the whole program with status 1, so callers never check for
// failure. An empty file is no error and gives an empty vector.
Bytes readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fuzz_seeds: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory is made first, and an existing one is no error. Target and name together make the
// path, so two seeds of one target need different names.
void seed(const std::string &target, const std::string &name, const Bytes &bytes) {
    fs::create_directories(corpus + "/" + target);
    fuzz::writeFile(corpus + "/" + target + "/seed-" + name, bytes);
}

// The left operand is taken by value and becomes the result, so in a chain such as a + b + c the
// temporary is extended instead of copied again.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The low n bytes of v, most significant first: be(300, 2) gives 1, 44. Higher bytes are dropped
// without notice, so v must fit in n bytes.
Bytes be(uint64_t v, int n) {
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// Returns the record as writeRecord frames it, mark included. The route context has to be on the
// stream before the element is routed, as it is what the element's routing has to go by.
Bytes elementRecord(Element &e, uint32_t context, bool untagged = false) {
    return writeRecord([&](ZqStream &s) {
        s.routeContext = context;
        // The cast is unchecked: an element passed with untagged set must really be a Context.
        // This path calls the field routing directly instead of going through the stream's route
        // of an element pointer.
        if (untagged) return static_cast<Context &>(e).routeFastPath(s);
        return s.route(&e);
    });
}

void listSeeds() {
    const struct {
        const char *file;
        // The receiver selector, appended as a seed's last byte. It must agree with the numbering
        // in the targets that read it; values 0 and 1 are the vectors, which also go to their own
        // target.
        uint8_t which;
    } golden[] = {{"vector_int", 0},           {"vector_string", 1},
                  {"context_list_tagged", 2},  {"context_list_untagged", 2},
                  {"context_list_older_untagged", 2}, {"attributed_list_tagged", 3},
                  {"attributed_list_untagged", 3}, {"attributed_list_older_untagged", 3}};
    for (const auto &g : golden) {
        std::string name = g.file;
        Bytes bytes = readAll(source + "/tests/golden/" + name + ".bin");
        seed("xdr_record", name, bytes);
        if (g.which < 2) seed("vectors", name, bytes + Bytes{static_cast<char>(g.which)});
        // The order of the tests matters: an "older_untagged" name also contains "untagged", so
        // "older" is looked for first. It gives 4 | 2 = 6, a plain untagged name gives 4 and a
        // tagged one 0.
        uint8_t how = name.find("older") != std::string::npos ? 4 | 2
                      : name.find("untagged") != std::string::npos ? 4
                                                                    : 0;
        // Bit 8 asks for a receiver that already holds elements. For
        // attributed_list_older_untagged the flag byte is 6 on the first pass and 6 | 8 = 14 on
        // the second.
        for (uint8_t filled : {0, 8}) {
            seed("lists", name + (filled ? "-filled" : ""),
                 bytes + Bytes{static_cast<char>(how | filled), static_cast<char>(g.which)});
            // The attributed lists are read a second time through selector 5, with the same bytes
            // and flags, so only the receiver differs from selector 3.
            if (g.which == 3)
                seed("lists", name + "-set" + (filled ? "-filled" : ""),
                     bytes + Bytes{static_cast<char>(how | filled), 5});
        }
        // The machines read into receivers with a null link and a machine
        // after it, where a walk stops.
        if (g.which == 3) {
            // Sits in the selector byte beside the receiver's number, so 3 becomes 0x83 and 5
            // becomes 0x85. Numbers of receivers therefore have to stay below 0x80.
            constexpr char kAfterStop = static_cast<char>(0x80);
            seed("lists", name + "-filled-stop",
                 bytes + Bytes{static_cast<char>(how | 8), static_cast<char>(3 | kAfterStop)});
            seed("lists", name + "-set-stop",
                 bytes + Bytes{static_cast<char>(how), static_cast<char>(5 | kAfterStop)});
        }
    }
}

// Mode-1 reads that rename what they find, into the items of a filled
// receiver (beta, omega): a look-up of a name after the element that had
// it was renamed, names given back, a new element renamed by a later read.
void renamingListSeeds() {
    registerTestContexts();
    // The first of each pair is the key written ahead of the item, the second the name the item
    // itself carries. The first pair asks for beta and brings the name x; the second asks for beta
    // again, after that rename. Order is part of the test, so a pair moved or dropped changes what
    // later ones find.
    const std::pair<const char *, const char *> reads[] = {
        {"beta", "x"}, {"beta", "y"}, {"x", "beta"}, {"omega", "omega"},
        {"new", "beta"}, {"beta", "z"}, {"new", "new"}, {"z", "omega"}, {"omega", "w"}};
    const Bytes untagged = writeRecord([&](ZqStream &s) {
        for (int flag : {1, 1, 1}) ListRouting::writeInt(s, flag);  // look-up, owning, mode 1
        int count = 0;
        for (const auto &[key, id] : reads) {
            ListRouting::writeStringElement(s, key);
            // In this form the type code is written by hand between key and fields, because
            // routeFastPath is called directly. The tagged form below writes no code here and
            // leaves the item to route().
            ListRouting::writeInt(s, TEST_TYPE_ITEM);
            // The counter gives the nine items the values 1 to 9, so it can be told which read an
            // item came from. The tagged record starts again at 1 and so carries the same values.
            TestItem e(id, ++count);
            if (!e.routeFastPath(s)) return 0;
        }
        // Without the end marker a reader would take whatever follows the last item as another
        // key.
        return ListRouting::writeStringElement(s, ENDOFCONTEXTLIST);
    });
    // The return type is spelled out because the early returns give an int and the last one a
    // bool, which a lambda can't deduce together.
    const Bytes tagged = writeRecord([&](ZqStream &s) -> int {
        ListRouting::writeInt(s, ZQ_TYPE_CONTEXT);
        // Each setting is a specification code followed by the value 1: the same three flags as
        // the untagged record begins with, but named. They come before the body, as a reader has
        // to know them before it meets the first item.
        for (int spec : {ZQ_ContextListLookupByKey, ZQ_ContextListOwnsElements, ZQ_ContextListUpdateMode})
            if (!ListRouting::writeInt(s, spec) || !ListRouting::writeIntElement(s, 1)) return 0;
        if (!ListRouting::writeInt(s, ZQ_ContextListBody)) return 0;
        int count = 0;
        for (const auto &[key, id] : reads) {
            ListRouting::writeStringElement(s, key);
            TestItem e(id, ++count);
            if (!e.route(s)) return 0;
        }
        // Two ends are needed here: one closes the list of items, the other the tagged context
        // around it.
        return ListRouting::writeStringElement(s, ENDOFCONTEXTLIST) &&
               ListRouting::writeInt(s, ZQ_SPEC_END_OF_CONTEXT);
    });
    // The same values as in listSeeds: 2 selects the context list, 8 the filled receiver and 4 the
    // untagged form.
    constexpr char kItems = 2, kFilled = 8, kUntagged = 4;
    // 2 | 0x80 = 0x82, the context list with the stop in its receiver.
    constexpr char kItemsAfterStop = static_cast<char>(kItems | 0x80);
    // The flag byte comes before the selector. For the untagged record the flags are 8 | 4 = 12.
    seed("lists", "context_list_renaming_tagged-filled", tagged + Bytes{kFilled, kItems});
    seed("lists", "context_list_renaming_untagged-filled",
         untagged + Bytes{kFilled | kUntagged, kItems});
    seed("lists", "context_list_renaming_tagged-filled-stop",
         tagged + Bytes{kFilled, kItemsAfterStop});
    seed("lists", "context_list_renaming_untagged-filled-stop",
         untagged + Bytes{kFilled | kUntagged, kItemsAfterStop});
}

// Machines are registered and filled before the job is built. The later functions that call
// buildJob don't repeat these two steps, so this one has to run before them.
void modelSeeds() {
    model_sample::registerMachines();
    model_sample::fillMachines();
    Job *job = model_sample::buildJob();
    // The element target's indices: route contexts and type codes.
    const struct {
        const char *name;
        uint32_t context;
        // The context's position in the target's own table. It is what the seed stores, while
        // context is what the record is written with, so the two in a row must stay in step or the
        // record is read under another context than it was written in.
        uint8_t index;
    } contexts[] = {{"plain", 0, 0},
                    {"job-queue", RouteContext::JOB_QUEUE, 1},
                    {"history", RouteContext::HISTORY, 2},
                    {"local-start", RouteContext::LOCAL_START, 7},
                    {"to-starter", RouteContext::JOB_TO_STARTER, 9},
                    {"arrived", 0x82000022, 13}};
    constexpr uint8_t kJobType = 6;
    for (const auto &c : contexts) {
        Bytes record = elementRecord(*job, c.context);
        // Three bytes end an element seed: type index, context index and flags. A job written for
        // local start ends in 6, 7, 0.
        Bytes tail = {static_cast<char>(kJobType), static_cast<char>(c.index), 0};
        for (const char *target : {"element", "schedd_element"}) {
            seed(target, std::string("job-") + c.name, record + tail);
            // The untagged record ends in flag 8 in place of 0, so that the reader takes the same
            // path as the writer.
            seed(target, std::string("job-untagged-") + c.name,
                 elementRecord(*job, c.context, true) +
                     Bytes{static_cast<char>(kJobType), static_cast<char>(c.index), 8});
        }
    }
    Status status;
    DispatchUsage usage;
    for (const char *target : {"element", "schedd_element"}) {
        seed(target, "status", elementRecord(status, 0) + Bytes{0, 0, 0});
        seed(target, "usage", elementRecord(usage, 0) + Bytes{0, 0, 0});
    }
    // A job arriving on a connection, then the end of transmission.
    Bytes request = writeRecord([&](ZqStream &s) {
        // The stream's context repeats the one in the header, and is set before the job is routed,
        // so that the job's fields match what the header announces.
        s.routeContext = 0x82000022;
        return Connection::writeHeader(s, 0x82000022, 210) && s.route(job);
    });
    // A record with a header and no body. Each record has its own mark, so the two can simply be
    // joined into one input.
    Bytes end = writeRecord([](ZqStream &s) { return Connection::writeHeader(s, 0x82000000, 210); });
    seed("connection", "job-arrived", request + end);

    // A history file of two records.
    std::string dir = fuzz::scratchDir();
    std::string history = dir + "/history";
    {
        // The inner block destroys the stream before the file is read back below, so that nothing
        // is still held by the writer.
        auto h = HistoryStream::open(history.c_str(), 0600);
        if (!h || !h->append(*job) || !h->append(status)) std::exit(1);
    }
    seed("history", "two-records", readAll(history));

    // Queue records as the queue stores them, then the same in a journal.
    std::string queue = dir + "/queue";
    {
        // As with the history file, the block closes the queue before it is opened again for
        // reading.
        JobQueue q(queue.c_str(), O_RDWR | O_CREAT, 0600, nullptr, JobQueue::JOB_QUEUE);
        q.getCluster();
        if (q.store(*job, 0) != 0) std::exit(1);
    }
    std::vector<QueueKey::Key> keys;
    auto db = QueueDbm::open(queue.c_str(), O_RDONLY, 0);
    if (!db || db->keys(keys) != 0) std::exit(1);
    Bytes entries;
    // Sized once, up front: changes keeps pointers into both keys and values, and these would
    // dangle if either vector grew after the first push.
    std::vector<Bytes> values(keys.size());
    std::vector<QueueChange> changes;
    for (size_t i = 0; i < keys.size(); ++i) {
        Bytes stored, payload;
        // A fetch must answer 1 for a key just listed. The frame is then opened with that key,
        // which separates the payload from the stored form; a record that fails either step ends
        // the run.
        if (db->fetch(keys[i], stored) != 1 ||
            !RecordFrame::open(keys[i], stored.data(), stored.size(), payload))
            std::exit(1);
        // A checkpoint record has still been fetched and opened by now, but it goes into neither
        // the entries nor the changes, and its place in values stays empty.
        if (QueueKey::kindOf(keys[i]) == QueueKey::kCheckpoint) continue;
        // An entry is a zero byte, the key's length in one byte, the key, the payload's length in
        // two and the payload. A key of 8 bytes with a payload of 300 gives 0, 8, the key, 1, 44,
        // the payload. Keys must stay under 256 bytes and payloads under 65536 for the lengths to
        // hold.
        entries = entries + Bytes{0, static_cast<char>(keys[i].size())} + keys[i] +
                  be(payload.size(), 2) + payload;
        // The journal gets the framed bytes as stored, where the entries above hold the bare
        // payload.
        values[i] = stored;
        changes.push_back({&keys[i], &values[i]});
    }
    // Releases the reading handle on the queue before the journal is written.
    db.reset();
    // The leading byte tells the target how to take the rest: 0 for these entries, with 4 added
    // for the writer's variant, and 8 for a journal's bytes.
    seed("job_queue", "job-records", Bytes{0} + entries);
    seed("job_queue", "job-records-writer", Bytes{4} + entries);
    std::string raw = dir + "/raw";
    {
        auto journal = QueueJournal::open(raw.c_str(), true, true, 0600);
        std::vector<off_t> offsets;
        // The journal is restarted before the first append, and its path is derived from raw, so
        // it is read back through pathOf and not from raw itself.
        if (!journal || journal->restart(1) != 0 || journal->append(changes, offsets) != 0)
            std::exit(1);
    }
    seed("job_queue", "journal", Bytes{8} + readAll(QueueJournal::pathOf(raw.c_str()).c_str()));

    // Status and usage files, each item kind.
    std::string stepId = "node1.example.com.12.0";
    StatusFile sf(dir.c_str(), stepId.c_str());
    Bytes blob = {1, 2, 3, 4, 5};
    // Items 1 to 7 are each saved by a different call. Each answers 0 on success, so the chain
    // stops at the first failure and no seed is made from a half-filled file.
    if (sf.create() != 0 || sf.saveInt(1, 7) != 0 || sf.saveInt64(2, 1LL << 40) != 0 ||
        sf.saveString(3, "running") != 0 || sf.saveList(4, {"a", "b"}) != 0 ||
        sf.appendEnvironment(5, "HOME=/home/u") != 0 || sf.saveBytes(6, blob.data(), 5) != 0 ||
        sf.saveElement(7, status) != 0)
        std::exit(1);
    Bytes content;
    // Takes the content out of the sealed file. The item seeds carry this content, while the raw
    // seed below carries the file's bytes as they lie on disk.
    if (SealedFile::read(sf.path(), content) != SealedFile::Result::Ok) std::exit(1);
    // Seven seeds with the same content; only the second byte differs, and it names the item to
    // read back.
    for (char item = 1; item <= 7; ++item)
        seed("status_files", "status-item-" + std::to_string(item), Bytes{1, item} + content);
    seed("status_files", "status-raw", Bytes{0, 3} + readAll(sf.path().c_str()));
    UsageFile uf(dir.c_str(), stepId.c_str());
    // The usage file's content replaces the status file's in the same variable, so the status
    // seeds have to be written before this.
    if (uf.fileWrite(usage) != 0 || SealedFile::read(uf.path(), content) != SealedFile::Result::Ok)
        std::exit(1);
    seed("status_files", "usage", Bytes{3, 0} + content);
    // Ends this function's hold on the job, after the last record made from it.
    job->rel_ref("fuzz_seeds");
}

// The records a queue file at path holds, in the job_queue target's entry
// form (checkpoint records left out).
Bytes queueEntries(const std::string &path) {
    // Callers must have closed the queue first, as it is opened afresh here. A queue with nothing
    // but checkpoint records gives an empty result, not an error.
    std::vector<QueueKey::Key> keys;
    auto db = QueueDbm::open(path.c_str(), O_RDONLY, 0);
    if (!db || db->keys(keys) != 0) std::exit(1);
    Bytes entries;
    for (const QueueKey::Key &key : keys) {
        Bytes stored, payload;
        if (db->fetch(key, stored) != 1 ||
            !RecordFrame::open(key, stored.data(), stored.size(), payload))
            std::exit(1);
        if (QueueKey::kindOf(key) == QueueKey::kCheckpoint) continue;
        entries = entries + Bytes{0, static_cast<char>(key.size())} + key + be(payload.size(), 2) +
                  payload;
    }
    return entries;
}

// A job with cluster output-file statements and a step bound to an
// occurrence of a recurring reservation, and that reservation: as elements
// and as queue records.
void jobEndSeeds() {
    Job *job = model_sample::buildJob();
    // The two lists are given the same length and order: a.out is first in both and b.err second.
    job->clusterOutputRemote = {"/remote/out/a.out", "/remote/out/b.err"};
    job->clusterOutputLocal = {"/home/u/a.out", "/home/u/b.err"};
    JobStep::Cursor at = nullptr;
    // The name is the reservation's below with ".3" added, so step and reservation refer to each
    // other. A job without steps gives null and is left unbound.
    if (Step *step = job->getFirstJobStep(at)) step->setReservationId("c1.example.com.7.r.3");
    Reservation reservation("c1.example.com.7.r");
    reservation.startTime = 1700000000;
    reservation.recurrence = 3600;
    // 86400 after the start, which is 24 times the recurrence of 3600.
    reservation.lastTime = 1700086400;
    const struct {
        const char *name;
        uint32_t context;
        uint8_t index;
    } contexts[] = {{"plain", 0, 0}, {"job-queue", RouteContext::JOB_QUEUE, 1}};
    for (const auto &c : contexts)
        for (const char *target : {"element", "schedd_element"}) {
            // The type index is 6 for the job, as in modelSeeds, and 24 for the reservation; a
            // wrong one would have the record read as another type.
            seed(target, std::string("job-output-files-") + c.name,
                 elementRecord(*job, c.context) + Bytes{6, static_cast<char>(c.index), 0});
            seed(target, std::string("reservation-recurring-") + c.name,
                 elementRecord(reservation, c.context) + Bytes{24, static_cast<char>(c.index), 0});
        }
    std::string dir = fuzz::scratchDir();
    std::string jobs = dir + "/end-jobs", reservations = dir + "/end-reservations";
    {
        // Both queues live only in this block, so they are closed when queueEntries opens the
        // files again.
        JobQueue q(jobs.c_str(), O_RDWR | O_CREAT, 0600, nullptr, JobQueue::JOB_QUEUE);
        q.getCluster();
        if (q.store(*job, 0) != 0) std::exit(1);
        ReservationQueue r(reservations.c_str(), O_RDWR | O_CREAT, 0600, nullptr);
        if (r.store(reservation) != 0) std::exit(1);
    }
    seed("job_queue", "job-records-output-files", Bytes{0} + queueEntries(jobs));
    // 2 selects the reservation queue where 0 selects the job queue; the writer's variant adds 4
    // here too, giving 6.
    seed("job_queue", "reservation-records", Bytes{2} + queueEntries(reservations));
    seed("job_queue", "reservation-records-writer", Bytes{6} + queueEntries(reservations));
    job->rel_ref("fuzz_seeds");
}

void configSeeds() {
    std::string dir = source + "/config";
    // The three files are joined by single NUL bytes in this order, so none of them may contain a
    // NUL itself.
    Bytes files = readAll(dir + "/Tarv.cfg") + Bytes{0} + readAll(dir + "/Tarv_config") +
                  Bytes{0} + readAll(dir + "/Tarv_admin");
    seed("config_files", "embedded", files);
    auto *config = new ZqConfig;
    ConfigReport report;
    ShmImage::Buffers buffers;
    string why;
    // The encoding is tried only after a successful read. A failed read is explained by the
    // report's entries and a failed encoding by why, so both are printed.
    if (config->read((dir + "/Tarv.cfg").c_str(), report, ZqConfig::ReadFrom::Files) != 0 ||
        !ShmImage::encode(*config, ShmImage::kImageCommand, buffers, why)) {
        for (const ConfigReport::Entry &e : report.entries())
            std::fprintf(stderr, "fuzz_seeds: %s:%d: %s\n", e.file.c_str(), e.line, e.text.c_str());
        std::fprintf(stderr, "fuzz_seeds: %s\n", why.c_str());
        std::exit(1);
    }
    // The configuration can go now: what follows uses only the buffers, which hold their own
    // bytes.
    config->deallocate();
    Bytes framed = {1};
    // Each buffer but the last has a four-byte length in front; the last needs none, as it takes
    // what is left. Two buffers of 3 and 5 bytes would give 1, 0, 0, 0, 3, the 3 bytes, then the
    // 5.
    for (size_t i = 0; i < buffers.size(); ++i)
        framed = framed + (i + 1 < buffers.size() ? be(buffers[i].size(), 4) : Bytes{}) + buffers[i];
    seed("shm_image", "embedded-buffers", framed);
    // The number and the time are constants, so that they don't change the image from run to run.
    seed("shm_image", "embedded-image", Bytes{0} + ShmImage::layout(buffers, 7, 1700000000));
}

void transferSeeds() {
    std::string path = fuzz::scratchDir() + "/executable";
    // 70000 bytes is more than the bound of 65536 that the net_file target sets when the first
    // byte is odd. The seed begins with 0, so it is received unbounded, and a change of that one
    // bit puts the same file over the limit.
    fuzz::writeFile(path, Bytes(70000, 'x'));
    FileDesc file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto stream = NetRecordStream::overMemory();
    stream->encode();
    NetFile sent("seed", file, *stream);
    // The record has to be ended before the buffer is taken, or its last part would not be
    // complete.
    if (sent.sendFile() < 0 || !stream->endofrecord(1)) std::exit(1);
    seed("net_file", "executable", Bytes{0} + stream->buffer());
}

void signedSeeds() {
    TestKey key = newTestKey();
    Bytes payload = writeRecord([](ZqStream &s) { return Connection::writeHeader(s, 0x43000014, 210); });
    Bytes wire;
    string why;
    // The result goes into wire, which the credential below overwrites, so the datagram's seed is
    // written in between.
    if (DatagramSignature::seal(payload.data(), payload.size(), key.get(), "alpha", 1700000000,
                                wire, why) != 0)
        std::exit(1);
    // Here the selector is the last byte: 0 for the datagram, 1 for the payload, 2 for the
    // credential and 3 for its fields.
    seed("signed_datagram", "datagram", wire + Bytes{0});
    seed("signed_datagram", "payload", payload + Bytes{0, 60, 1});
    PeerIdentity user;
    user.source = PeerIdentity::Source::LocalProcess;
    user.uid = 1000;
    user.gid = 1000;
    user.userName = "alice";
    user.machine = "alpha";
    if (SignedCredential::sign(user, key.get(), "alpha", 1700000000, wire, why) != 0) std::exit(1);
    seed("signed_datagram", "credential", wire + Bytes{2});
    // The cast on 232 is needed because the value doesn't fit a signed char and braces refuse a
    // narrowing constant.
    seed("signed_datagram", "credential-fields", Bytes{'a', 'l', 'i', 'c', 'e', 0, 0, 3, (char)232, 60, 3});
}

}  // namespace

// Job events as a job-queue daemon sends them (the type code, then the
// event), about the job node1.1 of steps node1.1.0 and node1.1.1.
void resmgrEventSeeds() {
    auto body = [](RmEvent &e) {
        Bytes record = writeRecord([&](ZqStream &s) {
            int type = e.sub_type();
            return s.route(type) && e.routeFastPath(s);
        });
        // Drops the four-byte record mark, since the target wraps the bytes in a reader of its
        // own. The type code comes first in what is left.
        return Bytes(record.begin() + 4, record.end());
    };
    // Steps are numbered from 0, so job(2, 2) is node1.2 with steps 0 and 1. No reference is taken
    // here; the job is handed straight to an event.
    auto job = [](int number, int steps) {
        Job *j = Job::createJob();
        j->setScheddHost(string("node1"));
        j->setNumber(number);
        j->setId(string::format("node1.%d", number));
        for (int i = 0; i < steps; ++i) {
            Step *s = Step::createStep();
            s->setNumber(i);
            j->addStep(s);
        }
        return j;
    };
    AddJobRmEvent add;
    // The target's store holds only node1.1, so node1.2 arrives as a new job.
    add.job(job(2, 2));
    seed("resmgr_events", "add", body(add));
    AllJobsRmEvent all;
    // Node1.1 is already in the store with two steps and comes here with one, while node1.3 is
    // new, so the list both replaces and adds.
    all.addJob(job(1, 1));
    all.addJob(job(3, 1));
    seed("resmgr_events", "all-jobs", body(all));
    DeleteJobRmEvent del;
    del.jobId = string("node1.1@node1");
    seed("resmgr_events", "delete", body(del));
    JobStateChangeRmEvent change;
    change.stepId = string("node1.1.0");
    change.state = Step::STATE_COMPLETED;
    // Gives the event a usage, empty of values, so that the record carries one.
    change.usage.emplace();
    seed("resmgr_events", "state", body(change));
    UpdateStepRmEvent update;
    Step *s = Step::createStep();
    s->setId(string("node1.1.1"));
    update.step(s);
    seed("resmgr_events", "update-step", body(update));
    JobIdChangedRmEvent moved;
    moved.oldJobId = string("node1.1");
    moved.jobManager = string("node2");
    // Only the first of the stored job's two steps is listed.
    moved.oldStepIds = {string("node1.1.0")};
    seed("resmgr_events", "job-id", body(moved));
}

// The registration file as the resource manager writes it, and the
// registration and query requests as the client interface sends them.
void resmgrRegistrationSeeds() {
    const std::string dir = fuzz::scratchDir() + "/resmgr-registrations";
    fs::create_directories(dir);
    rmdSchedulerRegistrationManager m;
    // The directory is set and the lock taken before the load, the same order as the target uses.
    m.setSpoolDirectory(string(dir.c_str()));
    m.writeLock("seeds");
    m.loadSchedulerRegistrations();
    // Read before anything is added. Loading from an empty directory must leave a file behind, as
    // readAll ends the program when there is none.
    seed("resmgr_registrations", "empty", readAll(dir + "/scheduler_registrations"));
    for (const char *id : {"s1", "s2"}) {
        auto *reg = new SchedulerRegistration;
        reg->id = string(id);
        reg->hostname = string("node1");
        reg->port = 9999;
        // The registration is not touched after this call, so no reference of its own is taken,
        // unlike in the target, which goes on using it.
        m.addSchedulerRegistration(reg);
    }
    m.unLock("seeds");
    seed("resmgr_registrations", "two", readAll(dir + "/scheduler_registrations"));

    auto body = [](char kind, const std::function<int(ZqStream &)> &write) {
        Bytes record = writeRecord(write);
        // The kind replaces the record mark at the front: the target takes an even byte as a
        // registration and an odd one as a query.
        return Bytes{kind} + Bytes(record.begin() + 4, record.end());
    };
    RmRegistrationParms parms;
    parms.userName = string("root");
    parms.userId = 0;
    SchedulerRegistration reg;
    reg.id = string("s1");
    reg.hostname = string("node1");
    reg.port = 9999;
    seed("resmgr_requests", "register", body(0, [&](ZqStream &s) {
             // Parameters first, then the registration, as the reader expects them. Both objects
             // live on the stack and are only routed, never released.
             Element *p = &parms, *r = &reg;
             return s.route(p) && s.route(r);
         }));
    QueryParms query;
    query.flags = QueryParms::BY_USER | QueryParms::BY_HOST;
    query.users = {string("root")};
    query.hosts = {string("node1")};
    seed("resmgr_requests", "query", body(1, [&](ZqStream &s) {
             Element *q = &query;
             return s.route(q);
         }));
}

// The resource manager's keys file as its manager writes it, and machine
// reports as the daemons send them (the bytes after the request header).
void resmgrSeeds() {
    {
        const std::string dir = fuzz::scratchDir() + "/resmgr-keys";
        fs::create_directories(dir);
        JobKeySetManager m;
        m.setSpoolDirectory(string(dir.c_str()));
        // Held over the load and both requests for names, and given back before the file is read
        // the last time.
        m.lock().p();
        m.loadJobKeySets();
        seed("resmgr_keys", "empty", readAll(dir + "/keys"));
        // Each name is new to the manager, so each request adds a set to the list and the file
        // grows from empty to two.
        m.getJobKeySet("node1");
        m.getJobKeySet("node2.example.org");
        m.lock().v();
        seed("resmgr_keys", "two", readAll(dir + "/keys"));
    }
    const struct {
        const char *name;
        uint8_t report;  // 0 job-queue daemon, 1 execution daemon, 2 adapters
        standin::MachineShape shape;
    } reports[] = {{"schedd-down", 0, {"node1", 7}},
                   {"startd", 1, {"node1", 0, 4, 1, 8}},
                   {"startd-all", 1, {"node1", 0, 16, 2, 0, true, 1024}},
                   {"adapters", 2, {"node1"}}};
    for (const auto &r : reports) {
        std::unique_ptr<ZqMachine> m(standin::machineOf(r.shape));
        Bytes record = writeRecord([&](ZqStream &s) {
            // The execution daemon's report is written from the shape, because more than the
            // machine goes into it; the other two route the machine alone.
            return r.report == 1 ? standin::routeStartdInfo(s, r.shape)
                                 : s.route(static_cast<Element *>(m.get()));
        });
        // The report's bytes follow the record mark.
        seed("resmgr_reports", r.name, Bytes{static_cast<char>(r.report)} + Bytes(record.begin() + 4, record.end()));
    }
    resmgrEventSeeds();
    resmgrRegistrationSeeds();
}

// A start order of a job dispatched across clusters: after its job, the
// job map and the credential map, each a record of the job's fields as the
// job-queue daemon sends them.
class ScaleAcrossOrder : public JobStartOrder {
  public:
    int encode(ZqStream &s) override {
        // The maps follow the ordinary order, so that has to be written in full first.
        if (!JobStartOrder::encode(s)) return 0;
        // A complete record with its own mark, sent as one block of bytes. The same block serves
        // both codes. The job must have been set on the order before it is encoded.
        Bytes fields = elementRecord(*job(), 0x24000003);
        for (int code : {JSO_SPEC_JOB_MAP, JSO_SPEC_CREDENTIAL_MAP})
            if (!s.route(code) || !s.routeBytes(fields)) return 0;
        return 1;
    }
};

// Start orders: a hierarchical message of one and of three destinations,
// this machine as the last, carrying the sample job; and one destination
// with the scale-across buffers.
void startOrderSeeds() {
    Job *job = model_sample::buildJob();
    struct Shape {
        const char *name;
        int destinations;
        bool scaleAcross;
    };
    for (const Shape &shape : {Shape{"destinations-1", 1, false}, Shape{"destinations-3", 3, false},
                               Shape{"scale-across", 1, true}}) {
        JobStartOrder *order =
            shape.scaleAcross ? new ScaleAcrossOrder : JobStartOrder::createJobStartOrder(0);
        // Taken before the order is used and given back at the end of each pass; the job has its
        // own reference, released after the loop.
        order->get_ref("fuzz_seeds");
        order->setJob(job);
        const int destinations = shape.destinations;
        Bytes record = writeRecord([&](ZqStream &s) {
            string originator("node1");
            // The node is the index of the last destination, so with three it is 2, which the loop
            // below names node1 after two entries of node2.
            int from = 2, to = 4, flag = 1, fanout = 2, node = destinations - 1,
                n = destinations;
            if (!s.route(originator) || !s.route(from) || !s.route(to) || !s.route(flag) ||
                !s.route(fanout) || !s.route(node) || !s.route(n))
                return 0;
            for (int i = 0; i < destinations; ++i) {
                string name(i + 1 == destinations ? "node1" : "node2");
                if (!s.route(name)) return 0;
            }
            // The order comes after the destinations, and its own encode is what adds the maps for
            // the scale-across shape.
            return s.route(static_cast<Element *>(order));
        });
        seed("start_orders", shape.name, record);
        order->rel_ref("fuzz_seeds");
    }
    job->rel_ref("fuzz_seeds");
}

// The requests between clusters: five texts of a mail, and a return data
// record.
void clusterRequestSeeds() {
    seed("cluster_requests", "mail", writeRecord([](ZqStream &s) {
        for (const char *t : {"west", "alice", "submit.west", "w1.4", "All output files."}) {
            // Each text is routed as a string of its own, in this order, with nothing else between
            // them.
            string text(t);
            if (!s.route(text)) return 0;
        }
        return 1;
    }));
    ReturnData record(0);
    record.desthostname = "e2";
    record.socketport = 9700;
    record.cmd = 135;
    record.flags = 1;
    record.messages("done");
    seed("cluster_requests", "return_data",
         writeRecord([&](ZqStream &s) { return record.routeFastPath(s); }));
}

// Command lines: words separated by NUL bytes.
void commandLineSeeds() {
    const std::pair<const char *, std::vector<std::string>> lines[] = {
        {"status_categories", {"-f", "%n", "%sca", "%l", "-h", "HostA", "hostb"}},
        {"ids", {"-h", "h.5", "h.5.0", "node.x.12.3@other", "-W"}},
        {"ctl_drain_classes", {"drain", "startd", "small", "large"}},
        {"ctl_capture", {"capture", "event1"}},
    };
    for (const auto &[name, words] : lines) {
        Bytes bytes;
        for (size_t i = 0; i < words.size(); ++i) {
            // The NUL goes between words and not after the last: capture and event1 make 7 + 1 + 6
            // = 14 bytes.
            if (i > 0) bytes.push_back('\0');
            bytes.insert(bytes.end(), words[i].begin(), words[i].end());
        }
        seed("command_lines", name, bytes);
    }
}

int main(int argc, char **argv) {
    // A wrong number of arguments gives status 2, while a failure in writing the seeds gives 1.
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds <corpus directory> <source directory>\n");
        return 2;
    }
    corpus = argv[1];
    source = argv[2];
    fuzz::quietLog();
    listSeeds();
    renamingListSeeds();
    // Comes before jobEndSeeds and startOrderSeeds, which build the sample job from the machines
    // set up here. A failure on the way exits at once and leaves the seeds already written.
    modelSeeds();
    jobEndSeeds();
    configSeeds();
    transferSeeds();
    signedSeeds();
    resmgrSeeds();
    startOrderSeeds();
    commandLineSeeds();
    clusterRequestSeeds();
    return 0;
}
