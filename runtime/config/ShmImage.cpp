/*
 * Converts a ZqConfig to the bytes of the shared-memory image and back. On the way out, encode
 * routes the stanzas into six record buffers and layout joins them behind a checksummed header. On
 * the way in, split checks the header and checksum and cuts the image into buffers, and decode
 * rebuilds the stanzas from them. The kBuffers table ties both directions together, since a
 * buffer's index fixes its type code and messages. Each step builds its result locally and hands
 * it over only once everything has succeeded.
 */
#include "runtime/config/ShmImage.h"

#include <cstring>
#include <set>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/stream/ZqStream.h"

// The header is part of the segment's format: its size may not drift.
static_assert(sizeof(ShmImage::Header) == 200);

namespace {
// The label must be the same where readBuffer takes a reference and where decode releases it.
const char *const kDecodeRef = "ShmImage::decode";

struct BufferKind {
    int type;
    const char *className;
    const char *keyError;     // program name, stanza name
    const char *objectError;  // program name, stanza name
    const char *writeDefault;  // the debug lines (none for the multiclusters' default)
    const char *writeRest;
    const char *nameError;    // the type's name (the multiclusters' and groups' need none)
    const char *objectDecodeError;  // the type's name (for a stanza type), the stanza's
};
constexpr const char *kNameError = "Cannot route %s name\n";
constexpr const char *kStanzaError = "Cannot route %s stanza %s\n";
// The order is part of the image format: the index is the buffer's place in the header, and the
// writers use 3 and 4 directly for multiclusters and machine groups. Moving a row changes what
// existing images mean.
const BufferKind kBuffers[ShmImage::kBufferCount] = {
    {ConfigType::CLASS, "ZqClass", "%s: Error routing ZqClass key, %s, into buffer.\n",
     "%s: Error routing ZqClass object, %s, into buffer.\n", "Write default zq_class stanza.\n",
     "Write remaining zq_class stanzas.\n", kNameError, kStanzaError},
    {ConfigType::USER, "ZqUser", "%s: Error routing ZqUser key, %s, into buffer.\n",
     "%s: Error routing ZqUser object, %s, into buffer.\n", "Write default user stanza.\n",
     "Write remaining user stanzas.\n", kNameError, kStanzaError},
    {ConfigType::GROUP, "ZqGroup", "%s: Error routing ZqGroup key, %s, into buffer.\n",
     "%s: Error routing ZqGroup object, %s, into buffer.\n", "Write default group stanza.\n",
     "Write remaining group stanzas.\n", kNameError, kStanzaError},
    {ConfigType::MCLUSTER, "ZqMCluster", "%s: Error routing ZqMCluster key, %s, into buffer.\n",
     "%s: Error routing ZqMCluster object, %s, into buffer.\n", nullptr,
     "Write mcluster stanzas.\n", "Cannot route cluster name\n",
     "Cannot route ZQ_MClusterType stanza %s\n"},
    {ConfigType::MACHINE_GROUP, "ZqMachineGroup",
     "%s: Error routing ZqMachineGroup key, %s, into buffer.\n",
     "%s: Error routing ZqMachineGroup object, %s, into buffer.\n",
     "Write default machine group stanza.\n", "Write remaining machine group stanzas.\n",
     "Cannot route machine_group name\n", "Cannot route machine_group %s\n"},
    {ConfigType::CLUSTER, "ZqCluster", "%s: Error routing ZqCluster key, %s, into buffer.\n",
     "%s: Error routing ZqCluster object, %s, into buffer.\n", "\nWrite default cluster stanza.\n",
     "Write remaining cluster stanzas.\n", kNameError, kStanzaError},
};

// Works on a copy of the header with sequence and checksum zeroed, so the stored sum does not
// depend on itself and a changed write sequence does not invalidate it. The image must hold at
// least a full header. The header's sum seeds the second fold, which chains both parts into one
// value.
uint64_t checksumOf(const std::vector<char> &image) {
    ShmImage::Header h;
    std::memcpy(&h, image.data(), sizeof h);
    h.sequence = 0;
    h.checksum = 0;
    uint64_t sum = foldStamp(0, std::string_view(reinterpret_cast<const char *>(&h), sizeof h));
    return foldStamp(sum, std::string_view(image.data() + sizeof h, image.size() - sizeof h));
}

// One buffer's writer: pairs of key and object, then the end element.
class BufferWriter {
public:
    // Keeps a reference to kind, so the argument must outlive the writer; the kBuffers rows do.
    // The direction and the context word are set before anything is routed.
    BufferWriter(uint32_t command, const BufferKind &kind) : kind_(kind) {
        stream_ = NetRecordStream::overMemory();
        stream_->encode();
        stream_->routeContext = ShmImage::routeContext(command);
    }

    // The key goes first because readBuffer needs the name to check the object that follows. After
    // a failure the stream may hold a key without its object, so the callers give up the whole
    // buffer.
    bool add(ConfigContext &object, string &error) {
        StringElement key(object.name());
        if (!key.route(*stream_)) {
            error = string::format(kind_.keyError, programName(), object.name().c_str());
            return false;
        }
        if (!object.route(*stream_)) {
            error = string::format(kind_.objectError, programName(), object.name().c_str());
            return false;
        }
        return true;
    }

    bool finish(std::vector<char> &out, string &error) {
        // The reader recognises the end by the element's type, an integer where a string key would
        // stand, not by the value -1.
        IntElement end(-1);
        end.route(*stream_);  // a failure shows at the end of the record
        if (!stream_->endofrecord(1)) {
            error =
                string::format("%s: Error ending the %s buffer.\n", programName(), kind_.className);
            return false;
        }
        out = stream_->buffer();
        return true;
    }

private:
    const BufferKind &kind_;
    std::unique_ptr<NetRecordStream> stream_;
};

// Serves the types whose default stanza is looked up by name: classes, users, groups and clusters.
// The default is written ahead of the others, then skipped in the walk so that it does not appear
// twice and fail the duplicate check in decode.
bool writeTree(ZqConfig &config, uint32_t command, int index, std::vector<char> &out,
               string &error) {
    const BufferKind &kind = kBuffers[index];
    BufferWriter writer(command, kind);
    dprintfx(kConfigDebugFlag, "%s", kind.writeDefault);
    if (ConfigContext *d = config.find_stanza("default", kind.type)) {
        bool ok = writer.add(*d, error);
        // The lookup handed over a reference, which is dropped under the label it was taken with,
        // before the result is tested, so the failure path releases it too.
        d->rel_ref("StanzaTree::find");
        if (!ok) return false;
    }
    dprintfx(kConfigDebugFlag, "%s", kind.writeRest);
    bool ok = true;
    // forEach cannot be stopped early, so after the first failure ok turns the remaining visits
    // into no-ops and keeps the first error text.
    config.select_tree(kind.type)->forEach([&](ConfigContext &c) {
        // The machine-group tree has no "default": its defaults are apart.
        if (ok && c.name() != "default") ok = writer.add(c, error);
    });
    return ok && writer.finish(out, error);
}

// Writes the multiclusters in vector order. That order matters when reading, since decode takes
// the first entry marked local as the local one.
bool writeMClusters(ZqConfig &config, uint32_t command, std::vector<char> &out, string &error) {
    BufferWriter writer(command, kBuffers[3]);
    dprintfx(kConfigDebugFlag, "%s", kBuffers[3].writeRest);
    for (ZqMCluster *c : config.getMClusterVector())
        if (!writer.add(*c, error)) return false;
    return writer.finish(out, error);
}

// The default group comes from its own accessor and not from the tree, so the walk needs no test
// for the name "default". It may be absent, and the buffer then starts with the first ordinary
// group.
bool writeMachineGroups(ZqConfig &config, uint32_t command, std::vector<char> &out, string &error) {
    BufferWriter writer(command, kBuffers[4]);
    dprintfx(kConfigDebugFlag, "%s", kBuffers[4].writeDefault);
    if (ZqMachineGroup *d = config.defaultMachineGroup())
        if (!writer.add(*d, error)) return false;
    dprintfx(kConfigDebugFlag, "%s", kBuffers[4].writeRest);
    bool ok = true;
    config.select_tree(ConfigType::MACHINE_GROUP)->forEach([&](ConfigContext &c) {
        if (ok) ok = writer.add(c, error);
    });
    return ok && writer.finish(out, error);
}

// Reads one buffer's objects (each with a reference labelled kDecodeRef).
bool readBuffer(const std::vector<char> &bytes, int index, std::vector<ConfigContext *> &out,
                string &why) {
    const BufferKind &kind = kBuffers[index];
    auto stream = NetRecordStream::overMemory(bytes);
    stream->decode();
    // For command 115, which is 0x73, the context word is 0xDA000073.
    stream->routeContext = ShmImage::routeContext(ShmImage::kImageCommand);
    if (!stream->skiprecord()) {
        why = string::format("the %s buffer holds no record", kind.className);
        return false;
    }
    for (;;) {
        Element *key = nullptr;
        if (!Element::route_decode(*stream, key)) {
            why = string::format(kind.nameError, type_to_string(kind.type));
            return false;
        }
        if (key->type() != ZQ_TYPE_STRING) {
            key->deallocate();
            return true;
        }
        string name;
        key->to_string(name);
        key->deallocate();
        Element *object = nullptr;
        if (!Element::route_decode(*stream, object)) {
            // The multicluster and machine-group texts have a single %s for the stanza name, while
            // the others take the type name first. Passing the wrong list would print the type in
            // place of the name.
            const bool stanzaType =
                kind.type != ConfigType::MCLUSTER && kind.type != ConfigType::MACHINE_GROUP;
            why = stanzaType ? string::format(kind.objectDecodeError, type_to_string(kind.type),
                                              name.c_str())
                             : string::format(kind.objectDecodeError, name.c_str());
            return false;
        }
        // The order of the tests matters: the cast to ConfigContext is valid only once type() has
        // shown that the object is a context. The name must match the key, so an object cannot be
        // filed under another name.
        if (object->type() != ZQ_TYPE_CONTEXT || object->sub_type() != kind.type ||
            static_cast<ConfigContext *>(object)->name() != name) {
            object->deallocate();
            why = string::format("the %s buffer holds a foreign object under the name %s",
                                 kind.className, name.c_str());
            return false;
        }
        auto *c = static_cast<ConfigContext *>(object);
        c->get_ref(kDecodeRef);
        out.push_back(c);
    }
}

// StanzaTree::insert turns down a taken name and decode does not look at its answer, so duplicates
// have to be found beforehand or a stanza would silently go missing.
bool uniqueNames(const std::vector<ConfigContext *> &objects, const char *what, string &why) {
    std::set<string> names;
    for (ConfigContext *c : objects) {
        if (names.insert(c->name()).second) continue;
        why = string::format("the image holds two %s named %s", what, c->name().c_str());
        return false;
    }
    return true;
}
}  // namespace

int ShmImage::bufferType(int index) {
    return kBuffers[index].type;
}

bool ShmImage::encode(ZqConfig &config, uint32_t command, Buffers &out, string &error) {
    Buffers buffers(kBufferCount);
    // The && chain stops at the first failure, so error describes that buffer and out keeps its
    // old content.
    bool ok = writeTree(config, command, 0, buffers[0], error) &&
              writeTree(config, command, 1, buffers[1], error) &&
              writeTree(config, command, 2, buffers[2], error) &&
              writeMClusters(config, command, buffers[3], error) &&
              writeMachineGroups(config, command, buffers[4], error) &&
              writeTree(config, command, 5, buffers[5], error);
    if (ok) out = std::move(buffers);
    return ok;
}

// Works in two phases. First all buffers are read and checked with config left alone; then the
// stanzas are filed, with no step that can fail the decode. The configuration must start empty,
// because existing entries would collide with the new names or be linked as remote multiclusters.
bool ShmImage::decode(ZqConfig &config, const Buffers &buffers, string &why) {
    if (buffers.size() != kBufferCount) {
        why = "the image does not hold six buffers";
        return false;
    }
    std::vector<ConfigContext *> objects[kBufferCount];
    bool ok = true;
    for (int i = 0; ok && i < kBufferCount; ++i) ok = readBuffer(buffers[i], i, objects[i], why);

    // The pieces nested in the machine groups and this cluster.
    std::vector<ConfigContext *> machines, adapters, regions;
    ZqCluster *cluster = nullptr;
    ZqMachineGroup *defaultGroup = nullptr;
    // This walk also runs after a failed read, over whatever was collected; the results are used
    // only while ok holds.
    for (ConfigContext *c : objects[4]) {
        auto *group = static_cast<ZqMachineGroup *>(c);
        if (group->name() == "default") defaultGroup = group;
        for (ZqMachineStanza *m : group->machines()) {
            machines.push_back(m);
            for (ZqAdapter *a : m->adapters()) adapters.push_back(a);
        }
    }
    for (ConfigContext *c : objects[5])
        if (c->name() == ZqCluster::kThisCluster) cluster = static_cast<ZqCluster *>(c);
    if (ok && !cluster) {
        why = "the image holds no cluster named zq_cluster";
        ok = false;
    }
    if (ok) regions.assign(cluster->regions().begin(), cluster->regions().end());
    for (int i = 0; ok && i < kBufferCount; ++i)
        ok = uniqueNames(objects[i], kBuffers[i].className, why);
    // Machines and adapters are checked across all groups together because each kind goes into one
    // tree: a machine "n1" in two groups is refused.
    ok = ok && uniqueNames(machines, "machines", why) && uniqueNames(adapters, "adapters", why) &&
         uniqueNames(regions, "regions", why);

    if (ok) {
        for (ConfigContext *c : objects[0]) config.classes_.insert(c);
        for (ConfigContext *c : objects[1]) config.users_.insert(c);
        for (ConfigContext *c : objects[2]) config.groups_.insert(c);
        for (ConfigContext *c : objects[5]) config.clusters_.insert(c);
        // The default group stays out of the tree and is held by its own field and reference,
        // which is where writeMachineGroups expects it. Its machines are still filed with the
        // others.
        for (ConfigContext *c : objects[4])
            if (c != defaultGroup) config.machineGroups_.insert(c);
        for (ConfigContext *c : machines) config.machines_.insert(c);
        for (ConfigContext *c : adapters) config.adapters_.insert(c);
        for (ConfigContext *c : regions) config.regions_.insert(c);
        if (defaultGroup) {
            defaultGroup->get_ref("ZqConfig");
            config.defaultMachineGroup_ = defaultGroup;
        }
        config.cluster_ = cluster;
        ZqMCluster *local = nullptr;
        for (ConfigContext *c : objects[3]) {
            auto *entry = static_cast<ZqMCluster *>(c);
            entry->get_ref("ZqConfig");
            config.mclusters_.push_back(entry);
            if (entry->isLocal() && !local) local = entry;
        }
        // Linking waits until the vector is complete, so the position of the local entry does not
        // matter: with A, B and C where B is local, B gets both A and C as remotes. Without a
        // local entry nothing is linked.
        if (local) {
            for (ZqMCluster *other : config.mclusters_)
                if (other != local)
                    local->addRemote(other, new ZqMClusterUsage(other->inboundScheddHosts(),
                                                                other->outboundScheddHosts()));
            cluster->setMCluster(local);
        }
    }
    // Runs on success and failure alike. After a success the references taken while filing keep
    // the stanzas; after a failure this gives back the ones readBuffer took.
    for (auto &list : objects) releaseAll(list, kDecodeRef);
    return ok;
}

// Expects exactly kBufferCount buffers. With lengths 100, 0 and 40 the first offsets are 200, 300
// and 300, and the fourth buffer starts at 340; an empty buffer shares its offset with the next
// one.
std::vector<char> ShmImage::layout(const Buffers &buffers, uint64_t sourceStamp, int64_t now) {
    Header h;
    // Zeroing sets the reserved words and starts the sequence at 0, an even value.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, kMagic, sizeof h.magic);
    h.version = kVersion;
    h.headerSize = sizeof h;
    h.sourceStamp = sourceStamp;
    h.writtenAt = now;
    h.bufferCount = kBufferCount;
    uint64_t offset = sizeof h;
    for (int i = 0; i < kBufferCount; ++i) {
        h.buffers[i] = {static_cast<uint32_t>(kBuffers[i].type), 0, offset, buffers[i].size()};
        offset += buffers[i].size();
    }
    h.totalSize = offset;
    std::vector<char> image(offset);
    std::memcpy(image.data(), &h, sizeof h);
    // Empty buffers are skipped because data() may be null there, and memcpy does not allow a null
    // pointer even for zero bytes.
    for (int i = 0; i < kBufferCount; ++i)
        if (!buffers[i].empty())
            std::memcpy(image.data() + h.buffers[i].offset, buffers[i].data(), buffers[i].size());
    // The header is already in the image, so the sum covers its final fields; it is then copied
    // again to store the checksum itself.
    h.checksum = checksumOf(image);
    std::memcpy(image.data(), &h, sizeof h);
    return image;
}

// Looks at the header alone, so it can run before the rest of the segment is copied. The segment
// may be larger than the image but not smaller.
bool ShmImage::checkHeader(const Header &h, uint64_t segmentSize, string &why) {
    if (std::memcmp(h.magic, kMagic, sizeof h.magic) != 0) {
        why = "the segment holds no configuration image";
        return false;
    }
    if (h.version != kVersion || h.headerSize != sizeof(Header) || h.bufferCount != kBufferCount) {
        why = string::format("the image has version %u, header size %u and %u buffers", h.version,
                             h.headerSize, h.bufferCount);
        return false;
    }
    if (h.totalSize < sizeof(Header) || h.totalSize > segmentSize) {
        why = string::format("the image claims %llu bytes in a segment of %llu",
                             static_cast<unsigned long long>(h.totalSize),
                             static_cast<unsigned long long>(segmentSize));
        return false;
    }
    // Each buffer must start where the previous one ended. expected never passes totalSize, so the
    // subtraction below cannot wrap, whereas offset + length could overflow with a huge length.
    // With a total of 500, a first buffer of 300 bytes leaves only empty ones.
    uint64_t expected = sizeof(Header);
    for (int i = 0; i < kBufferCount; ++i) {
        const BufferEntry &b = h.buffers[i];
        if (b.type != static_cast<uint32_t>(kBuffers[i].type) || b.offset != expected ||
            b.length > h.totalSize - b.offset) {
            why = string::format("buffer %d of the image is out of place", i);
            return false;
        }
        expected += b.length;
    }
    if (expected != h.totalSize) {
        why = "the buffers of the image do not fill it";
        return false;
    }
    return true;
}

bool ShmImage::split(const std::vector<char> &image, Buffers &out, uint64_t &sourceStamp,
                     string &why) {
    Header h;
    if (image.size() < sizeof h) {
        why = "the segment is smaller than an image header";
        return false;
    }
    std::memcpy(&h, image.data(), sizeof h);
    if (!checkHeader(h, image.size(), why)) return false;
    // checkHeader accepts spare bytes after the image, but checksumOf sums the whole vector, so
    // here the copy must be exactly totalSize long.
    if (h.totalSize != image.size()) {
        why = "the image copy is not of the image's size";
        return false;
    }
    if (checksumOf(image) != h.checksum) {
        why = "the image's checksum does not match its content";
        return false;
    }
    // The offsets and lengths were checked against the image size above, so the ranges stay inside
    // it.
    Buffers buffers(kBufferCount);
    for (int i = 0; i < kBufferCount; ++i)
        buffers[i].assign(
            image.begin() + static_cast<long>(h.buffers[i].offset),
            image.begin() + static_cast<long>(h.buffers[i].offset + h.buffers[i].length));
    out = std::move(buffers);
    sourceStamp = h.sourceStamp;
    return true;
}
