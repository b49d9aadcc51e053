/*
 * Packs a configuration into a set of kCount byte buffers, passes the set through a descriptor and
 * unpacks it again. The front buffers come from ShmImage; 6 and 7 hold the assignments read from
 * files, split by whether their text contains a $( reference. build and sendToParent serve the
 * sending side, receiveFromChild and read the receiving one. The route functions run in both
 * directions, depending on the stream's mode, so one field order serves writing and reading.
 */
#include "configurator/RawBuffers.h"

#include <string_view>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/stream/ZqStream.h"

namespace {
const char kSendSignature[] = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";

// Puts the count ahead of the elements: two texts a and b travel as 2, a, b. When decoding, the
// count is overwritten by what arrives, and a negative one is refused.
bool routeTexts(ZqStream &s, std::vector<string> &texts) {
    int count = static_cast<int>(texts.size());
    if (!s.route(count) || count < 0) return false;
    if (s.decoding()) {
        // As many as arrive: the count is only what the sender says.
        texts.clear();
        // Growing one text at a time means a count of 1000 with two texts behind it fails at the
        // third, with only two stored.
        for (int i = 0; i < count; ++i) {
            string text;
            if (!s.route(text)) return false;
            texts.push_back(text);
        }
        return true;
    }
    for (string &text : texts)
        if (!s.route(text)) return false;
    return true;
}

// Same layout as routeTexts, with integers as elements.
bool routeNumbers(ZqStream &s, std::vector<int> &numbers) {
    int count = static_cast<int>(numbers.size());
    if (!s.route(count) || count < 0) return false;
    if (s.decoding()) {
        numbers.clear();
        for (int i = 0; i < count; ++i) {
            int n = 0;
            if (!s.route(n)) return false;
            numbers.push_back(n);
        }
        return true;
    }
    for (int &n : numbers)
        if (!s.route(n)) return false;
    return true;
}

void fill(const ZqConfig &config, ConfigStringContainer &plain, ConfigStringContainer &expandable) {
    for (const KeywordAssignment &a : config.fileAssignments()) {
        // $(HOME)/log goes to expandable and /var/log to plain. A dollar sign without the
        // parenthesis does not count as a reference.
        const bool refers = std::string_view(a.text.c_str()).find("$(") != std::string_view::npos;
        ConfigStringContainer &c = refers ? expandable : plain;
        // The four vectors run in parallel: index i in each belongs to the same assignment, so
        // they have to grow together.
        c.keywords.push_back(string(a.def->name));
        c.texts.push_back(a.text);
        c.files.push_back(a.file);
        c.lines.push_back(a.line);
    }
}

bool encodeStrings(ConfigStringContainer &c, std::vector<char> &out) {
    auto stream = NetRecordStream::overMemory();
    stream->encode();
    stream->routeContext = ShmImage::routeContext(ShmImage::kRawCommand);
    // The record has to be closed before the stream's buffer is taken as the result.
    if (!c.route(*stream) || !stream->endofrecord(1)) return false;
    out = stream->buffer();
    return true;
}

bool decodeStrings(const std::vector<char> &bytes, ConfigStringContainer &c) {
    auto stream = NetRecordStream::overMemory(bytes);
    stream->decode();
    stream->routeContext = ShmImage::routeContext(ShmImage::kImageCommand);
    ConfigStringContainer read;
    // Each vector brings its own count, so they can disagree. Three keywords with two lines are
    // refused, since an index valid for one would run past the other.
    if (!stream->skiprecord() || !read.route(*stream) || read.texts.size() != read.keywords.size() ||
        read.files.size() != read.keywords.size() || read.lines.size() != read.keywords.size())
        return false;
    c = std::move(read);
    return true;
}
}  // namespace

// The order of these calls is the layout of the bytes, so a change affects writer and reader
// together. The first failure stops the rest.
int ConfigStringContainer::route(ZqStream &s) {
    return routeTexts(s, keywords) && routeTexts(s, texts) && routeTexts(s, files) &&
           routeNumbers(s, lines);
}

namespace RawBuffers {

bool build(ZqConfig &config, ShmImage::Buffers &out, string &error) {
    ShmImage::Buffers buffers;
    if (!ShmImage::encode(config, ShmImage::kRawCommand, buffers, error)) return false;
    ConfigStringContainer plain, expandable;
    fill(config, plain, expandable);
    // Keeps the buffers ShmImage made and adds empty ones up to kCount, so that 6 and 7 exist
    // before they are filled.
    buffers.resize(kCount);
    dprintfx(kConfigDebugFlag, "Write globalNonExpandableConfigStrings.\n");
    if (!encodeStrings(plain, buffers[6])) {
        error = string::format(
            "%1$s: Error routing globalNonExpandableConfigStrings into buffer.\n", programName());
        return false;
    }
    dprintfx(kConfigDebugFlag, "Write globalExpandableConfigStrings.\n");
    if (!encodeStrings(expandable, buffers[7])) {
        error = string::format("%1$s: Error routing globalExpandableConfigStrings into buffer.\n",
                               programName());
        return false;
    }
    // out is assigned only here, so a failed build leaves the caller's buffers as they were.
    out = std::move(buffers);
    return true;
}

bool read(ZqConfig &config, const ShmImage::Buffers &buffers, ConfigStringContainer &plain,
          ConfigStringContainer &expandable, string &why) {
    // Checked first, because the code below indexes 6 and 7 and copies a range from the front.
    if (buffers.size() != kCount) {
        why = string::format("%d raw buffers instead of %d", static_cast<int>(buffers.size()),
                             kCount);
        return false;
    }
    ConfigStringContainer p, e;
    // The strings are decoded before the image, so damaged strings are reported before config is
    // handed to ShmImage::decode. plain and expandable change only after both have succeeded.
    for (int i : {6, 7}) {
        dprintfx(kConfigDebugFlag, "Read ConfigStringContainer.\n");
        if (!decodeStrings(buffers[i], i == 6 ? p : e)) {
            dprintfx(D::ALWAYS, "Cannot route ConfigStringContainer.\n");
            why = "Cannot route ConfigStringContainer.";
            return false;
        }
    }
    const ShmImage::Buffers image(buffers.begin(), buffers.begin() + ShmImage::kBufferCount);
    if (!ShmImage::decode(config, image, why)) return false;
    plain = std::move(p);
    expandable = std::move(e);
    return true;
}

// Sends two records: the count alone, then all buffers in order. receiveFromChild expects exactly
// this split, so the two have to change together.
bool sendToParent(int fd, const ShmImage::Buffers &buffers, string &error) {
    auto stream = NetRecordStream::overDescriptor(fd);
    stream->encode();
    dprintfx(kConfigDebugFlag, "Writing count of raw buffers to parent.\n");
    int count = static_cast<int>(buffers.size());
    if (!stream->route(count) || !stream->endofrecord(1)) {
        error = string::format("%s: Unable to send count of raw buffers to parent.\n",
                               kSendSignature);
        return false;
    }
    for (const std::vector<char> &b : buffers) {
        // routeBytes also serves decoding and so works on a modifiable vector; the copy leaves the
        // caller's const buffers alone.
        std::vector<char> bytes = b;
        if (!stream->routeBytes(bytes)) {
            error = string::format(
                "%s: Error occurred during transmission of raw config buffer to the parent "
                "process.\n",
                kSendSignature);
            return false;
        }
    }
    if (!stream->endofrecord(1)) {
        error = string::format(
            "%s: Error occurred during transmission of raw config buffer to the parent process.\n",
            kSendSignature);
        return false;
    }
    return true;
}

bool receiveFromChild(int fd, ShmImage::Buffers &buffers, string &why) {
    auto stream = NetRecordStream::overDescriptor(fd);
    stream->decode();
    int count = 0;
    // Any count other than kCount is refused before a buffer is read, so the number received does
    // not decide how much is allocated here.
    if (!stream->skiprecord() || !stream->route(count) || count != kCount) {
        why = "no count of eight raw buffers";
        return false;
    }
    ShmImage::Buffers in(kCount);
    if (!stream->skiprecord()) {
        why = "no record of raw buffers";
        return false;
    }
    // Buffers are told apart by position alone. They are read into a local set, so one that is cut
    // short leaves the caller's buffers unchanged.
    for (std::vector<char> &b : in)
        if (!stream->routeBytes(b)) {
            why = "a raw buffer is cut short";
            return false;
        }
    buffers = std::move(in);
    return true;
}
}  // namespace RawBuffers
