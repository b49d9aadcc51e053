/*
 * Keeps the numbered items of one step in a single sealed file that is read, changed in memory and
 * written out again as a whole. Saves, appends and removals go through modify, which changes the
 * items of a file being made (pending_), queues the change for a batch (batch_) or rewrites the
 * file under its lock. Restores go through find and load, which see pending_ or the file, but not
 * changes still queued in a batch. beginCreate comes before commitCreate, which writes what was
 * collected between them.
 */
#include "runtime/store/StatusFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/model/Element.h"
#include "runtime/store/BackgroundClose.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/SealedFile.h"
#include "runtime/store/StepFileEntry.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"

namespace {

// The files serve a restart of the daemon or a recovery starter on a
// machine that stays up: a lost machine ends every step it ran, and the
// job-queue daemon learns of that from the machine's loss. So a rewrite is
// atomic (the old or the new content) but not synced; a file a lost
// machine left damaged is read as damaged.
constexpr SealedFile::Lasting kLasting = SealedFile::Lasting::Atomic;

// A writer that finds the file replaced while it waited for the lock takes
// the lock again on the new file; this bounds how often.
constexpr int kLockAttempts = 1000;

// Nine digits at most keep the later atoi within a 32-bit int: 999999999 fits, while a number of
// ten digits may not. Leading zeros pass, signs and blanks do not.
bool isNumber(const string &text) {
    if (text.empty() || text.length() > 9) return false;
    for (int i = 0; i < text.length(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

string directoryOf(const string &path) {
    int slash = path.rfind('/');
    return slash < 0 ? string() : path.substr(0, slash);
}

// Without a slash rfind gives -1, so the base starts at 0 and is the whole path. A name without
// the prefix gives an empty id, which validStepId refuses.
string stepIdOf(const string &path) {
    string base = path.substr(path.rfind('/') + 1);
    string prefix = string(StatusFile::kPrefix) + ".";
    return base.startsWith(prefix) ? base.substr(prefix.length()) : string();
}

// The makers of one name (two orders for one step) take the same lock, so
// that one's clearing of a planted entry cannot remove the other's new file.
std::mutex &nameLock(const string &path) {
    // Paths share the 64 locks by hash: two paths may wait for each other needlessly, but one path
    // never gets two locks. They order the threads of this process only.
    static std::mutex locks[64];
    return locks[std::hash<std::string>()(std::string(path.c_str())) % 64];
}

int toAnswer(SealedFile::Result r) {
    switch (r) {
        case SealedFile::Result::Ok:
            return StatusFile::OK;
        case SealedFile::Result::Missing:
        case SealedFile::Result::IoError:
        case SealedFile::Result::Damaged:
            break;
    }
    return StatusFile::IO_ERROR;
}

}  // namespace

StatusFile::StatusFile(const string &directory, const string &stepId, mode_t mode)
    : stepId_(stepId), mode_(mode) {
    // A refused id leaves path_ unset, so each operation that would use the path checks valid_
    // first.
    valid_ = validStepId(stepId);
    if (!valid_) {
        dprintfx(D::ALWAYS, "StatusFile: refusing step id \"%s\" as a file name.\n",
                 stepId.c_str());
        return;
    }
    path_ = fileName(directory, stepId);
    // host.job.step: the host may hold dots, the last two parts are numbers.
    int stepDot = stepId.rfind('.');
    string head = stepId.substr(0, stepDot);
    int jobDot = head.rfind('.');
    string job = head.substr(jobDot + 1);
    string step = stepId.substr(stepDot + 1);
    // For "a.b.12.0" the last dot splits off step 0, the one before it job 12, and "a.b" is left
    // as host. Both dots must lie past position 0, so an empty host does not count. An id of
    // another form is still valid; it only sets no host or numbers.
    if (stepDot > 0 && jobDot > 0 && isNumber(job) && isNumber(step)) {
        host_ = head.substr(0, jobDot);
        jobNumber_ = std::atoi(job.c_str());
        stepNumber_ = std::atoi(step.c_str());
    }
}

StatusFile::StatusFile(const string &path) : StatusFile(directoryOf(path), stepIdOf(path)) {
    // The path is kept as the caller gave it. A file right under the root has an empty directory
    // part, and the name rebuilt from that would be a relative one.
    if (valid_) path_ = path;
}

string StatusFile::fileName(const string &directory, const string &stepId) {
    return stepFileName(directory, kPrefix, stepId);
}

string StatusFile::stepFileName(const string &directory, const char *prefix, const string &stepId) {
    string name = directory;
    if (!name.empty()) name += "/";
    name += prefix;
    name += ".";
    name += stepId;
    return name;
}

bool StatusFile::validStepId(const string &stepId) {
    if (stepId.empty() || stepId.length() > 255 || stepId == "." || stepId == "..") return false;
    for (int i = 0; i < stepId.length(); ++i) {
        // Unsigned, so that bytes from 0x80 up (UTF-8 letters, say) do not turn negative and fail
        // as control characters. A slash is refused because the id must stay a single path
        // component.
        unsigned char c = static_cast<unsigned char>(stepId[i]);
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    }
    return true;
}

int StatusFile::create() {
    if (!valid_) return IO_ERROR;
    // Most often the daemon has made it: no new file is written then.
    if (StepFileEntry::at(path_) == StepFileEntry::Kind::Own) return EXISTS;
    // The look above takes no lock; a file that appears after it is met in make, which then
    // answers EXISTS too. The new file holds an encoded empty set, since load and modify must be
    // able to decode it.
    std::vector<char> empty;
    if (!encodeStatusItems(StatusItems(), empty)) return IO_ERROR;
    return make(empty);
}

int StatusFile::make(const std::vector<char> &content) {
    // The lock is never waited for with the thread control held.
    Thread::loseControl();
    std::lock_guard<std::mutex> maker(nameLock(path_));
    // The first round may find the name taken and clear it, the second then creates the file. A
    // name taken again by then ends in IO_ERROR.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (SealedFile::create(path_, content, mode_, true, kLasting) == SealedFile::Result::Ok)
            return OK;
        // A taken name comes back as IoError like other failures, and only errno tells it apart,
        // so no call may come between that could change errno.
        if (errno != EEXIST) return IO_ERROR;
        // Only our own file makes the step active here; what anyone else
        // put at its name goes.
        switch (StepFileEntry::removeForeign(path_)) {
            case StepFileEntry::Kind::Own:
                return EXISTS;
            case StepFileEntry::Kind::Foreign:
                return IO_ERROR;
            // The name is free now: this break leaves the switch, and the loop tries again.
            case StepFileEntry::Kind::Missing:
                break;
        }
    }
    return IO_ERROR;
}

// A second call before commitCreate drops the items collected so far.
int StatusFile::beginCreate() {
    if (!valid_) return IO_ERROR;
    pending_ = std::make_unique<StatusItems>();
    return OK;
}

int StatusFile::commitCreate() {
    if (!pending_) return IO_ERROR;
    std::vector<char> content;
    bool encoded = encodeStatusItems(*pending_, content);
    // Cleared on success and failure alike: after a failed commit the items are gone and later
    // saves go to the file. When make answers EXISTS, the file already there stays and these items
    // are not written.
    pending_.reset();
    if (!encoded) return IO_ERROR;
    return make(content);
}

// Asks the disk only; items in pending_ do not count as a file.
int StatusFile::fileExists() const {
    return valid_ && StepFileEntry::at(path_) == StepFileEntry::Kind::Own ? 1 : 0;
}

int StatusFile::load(StatusItems &items) const {
    if (!valid_) return IO_ERROR;
    if (pending_) {
        items = *pending_;
        return OK;
    }
    // No lock is needed to read: a writer puts a whole new file at the path and leaves the old
    // one's content alone, so this descriptor stays on one complete version.
    FileDesc file(StepFileEntry::open(path_, O_RDONLY));
    if (!file.isOpen()) {
        if (errno == EPERM)
            dprintfx(D::ALWAYS, "StatusFile: %s is not a file of this daemon and is not read.\n",
                     path_.c_str());
        return IO_ERROR;
    }
    std::vector<char> content;
    SealedFile::Result r = SealedFile::readFd(file.fd(), content);
    if (r == SealedFile::Result::Damaged)
        dprintfx(D::ALWAYS, "StatusFile: %s is damaged and is not read.\n", path_.c_str());
    if (r != SealedFile::Result::Ok) return IO_ERROR;
    if (!decodeStatusItems(content, items)) {
        dprintfx(D::ALWAYS, "StatusFile: %s holds no readable items.\n", path_.c_str());
        return IO_ERROR;
    }
    return OK;
}

// Runs saves with batch_ set, so that each modify inside only queues its change; one modify then
// applies them in order. Three saves thus cost one lock and one rewrite. Inside the batch a save
// answers OK before anything is written, so only the outermost call's answer tells whether the
// items reached the file.
int StatusFile::saveTogether(const std::function<void()> &saves) {
    if (!valid_) return IO_ERROR;
    if (pending_ || batch_) {
        saves();  // already collected: a file being made, or an outer batch
        return OK;
    }
    std::vector<std::function<void(StatusItems &)>> changes;
    batch_ = &changes;
    saves();
    // Must be cleared before modify below, which would otherwise queue the combined change in this
    // same vector and write nothing.
    batch_ = nullptr;
    if (changes.empty()) return OK;
    return modify([&changes](StatusItems &items) {
        for (const auto &change : changes) change(items);
    });
}

int StatusFile::modify(const std::function<void(StatusItems &)> &change) {
    if (!valid_) return IO_ERROR;
    if (pending_) {
        change(*pending_);
        return OK;
    }
    if (batch_) {
        // The change runs after the save that made it has returned, so it must own its values: the
        // save methods capture by copy, not by reference.
        batch_->push_back(change);
        return OK;
    }
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // Opened anew in each round, since the last descriptor may belong to a replaced file.
        // Reading is enough: flock needs no write access, and the new content goes to another
        // file.
        auto file = std::make_unique<FileDesc>(StepFileEntry::open(path_, O_RDONLY));
        if (!file->isOpen()) return IO_ERROR;
        int rc;
        do {
            rc = ::flock(file->fd(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return IO_ERROR;
        // The lock belongs to the inode, not to the name. Say two writers open inode 10, and the
        // first puts inode 11 at the path and unlocks: the second now holds 10, and rewriting from
        // its content would lose the first one's change. Comparing inode and device shows this.
        struct stat held, current;
        if (::fstat(file->fd(), &held) != 0 || ::lstat(path_.c_str(), &current) != 0)
            return IO_ERROR;
        if (held.st_ino != current.st_ino || held.st_dev != current.st_dev)
            continue;  // replaced by another writer while we waited
        std::vector<char> content;
        StatusItems items;
        // Going on with an empty set would replace every other item of the step, so a file that
        // cannot be read is left as it is.
        if (SealedFile::readFd(file->fd(), content) != SealedFile::Result::Ok ||
            !decodeStatusItems(content, items)) {
            dprintfx(D::ALWAYS, "StatusFile: %s is damaged and is not rewritten.\n", path_.c_str());
            return IO_ERROR;
        }
        change(items);
        // A failed encoding returns before the disk is touched. The write below is given held, so
        // the new file takes the replaced one's mode and not mode_.
        if (!encodeStatusItems(items, content)) return IO_ERROR;
        // The lock is held (file stays open) until the new file is in place.
        int answer = toAnswer(SealedFile::write(path_, content, mode_, &held, true, kLasting));
        if (answer == OK) {
            // Most often this is the replaced file's last close, which frees
            // its blocks and may wait for the device to discard them: the
            // lock is given up here, the close made off this thread.
            ::flock(file->fd(), LOCK_UN);
            BackgroundClose::close(file->detach_fd());
        }
        return answer;
    }
    // Reached only when the file was replaced during the wait in every round.
    return IO_ERROR;
}

// ABSENT means that the file was read and lacks the item, UNREADABLE that the item is there with
// another kind. Each call loads the whole set again, so two restores in a row may see different
// versions of the file.
int StatusFile::find(int item, StatusItem::Kind kind, StatusItem &out) const {
    StatusItems items;
    int rc = load(items);
    if (rc != OK) return rc;
    auto it = items.find(item);
    if (it == items.end()) return ABSENT;
    if (it->second.kind != kind) return UNREADABLE;
    out = std::move(it->second);
    return OK;
}

int StatusFile::saveInt(int item, int value) {
    return modify([item, value](StatusItems &items) {
        // Starting from a fresh item leaves no text or strings of an earlier kind behind. Int and
        // Int64 share the number field but not the kind: what saveInt stored, restoreInt64 answers
        // as UNREADABLE.
        StatusItem &i = items[item] = StatusItem();
        i.kind = StatusItem::Kind::Int;
        i.number = value;
    });
}

int StatusFile::saveInt64(int item, int64_t value) {
    return modify([item, value](StatusItems &items) {
        StatusItem &i = items[item] = StatusItem();
        i.kind = StatusItem::Kind::Int64;
        i.number = value;
    });
}

int StatusFile::saveString(int item, const string &value) {
    return modify([item, value](StatusItems &items) {
        StatusItem &i = items[item] = StatusItem();
        i.kind = StatusItem::Kind::String;
        i.text = value;
    });
}

int StatusFile::saveList(int item, const std::vector<string> &values) {
    return modify([item, values](StatusItems &items) {
        StatusItem &i = items[item] = StatusItem();
        i.kind = StatusItem::Kind::List;
        i.strings = values;
    });
}

int StatusFile::saveBytes(int item, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    // The bytes are copied now, so the caller's buffer may go away even when a batch applies the
    // change later.
    return modify([item, bytes = std::vector<char>(p, p + length)](StatusItems &items) {
        StatusItem &i = items[item] = StatusItem();
        i.kind = StatusItem::Kind::Bytes;
        i.bytes = bytes;
    });
}

// Encodes the element as one finished record in memory and stores that as a Bytes item;
// restoreElement is the reverse. If encoding fails, the stored item stays as it was.
int StatusFile::saveElement(int item, Element &element) {
    auto s = NetRecordStream::overMemory();
    s->encode();
    if (!s->route(&element) || !s->endofrecord(1)) return IO_ERROR;
    const std::vector<char> &bytes = s->buffer();
    return saveBytes(item, bytes.data(), bytes.size());
}

int StatusFile::appendEnvironment(int item, const string &entry) {
    return modify([item, entry](StatusItems &items) {
        StatusItem &i = items[item];
        // An item just made by the lookup, or one of another kind, starts empty; an Environment
        // item keeps its entries. Entries stay in order and are not merged: "A=1" and then "A=2"
        // leaves both.
        if (i.kind != StatusItem::Kind::Environment) i = StatusItem();
        i.kind = StatusItem::Kind::Environment;
        i.strings.push_back(entry);
    });
}

// Adds all entries in one rewrite. With none given the item still becomes an Environment item, so
// a restore answers OK with an empty list.
int StatusFile::appendEnvironment(int item, const std::vector<string> &entries) {
    return modify([item, entries](StatusItems &items) {
        StatusItem &i = items[item];
        if (i.kind != StatusItem::Kind::Environment) i = StatusItem();
        i.kind = StatusItem::Kind::Environment;
        i.strings.insert(i.strings.end(), entries.begin(), entries.end());
    });
}

// Removing an item that is not there also answers OK, and the file is rewritten all the same.
int StatusFile::remove(int item) {
    return modify([item](StatusItems &items) { items.erase(item); });
}

int StatusFile::restoreInt(int item, int &value) const {
    StatusItem i;
    int rc = find(item, StatusItem::Kind::Int, i);
    // Set on OK only, so a caller may put a default in value beforehand. The cast loses nothing,
    // as saveInt stored an int.
    if (rc == OK) value = static_cast<int>(i.number);
    return rc;
}

int StatusFile::restoreInt64(int item, int64_t &value) const {
    StatusItem i;
    int rc = find(item, StatusItem::Kind::Int64, i);
    if (rc == OK) value = i.number;
    return rc;
}

int StatusFile::restoreString(int item, string &value) const {
    StatusItem i;
    int rc = find(item, StatusItem::Kind::String, i);
    if (rc == OK) value = i.text;
    return rc;
}

int StatusFile::restoreList(int item, std::vector<string> &values) const {
    StatusItem i;
    int rc = find(item, StatusItem::Kind::List, i);
    // Replaces what values held. Lists and environments both lie in strings; the kind alone keeps
    // them apart.
    if (rc == OK) values = std::move(i.strings);
    return rc;
}

int StatusFile::restoreEnvironment(int item, std::vector<string> &entries) const {
    StatusItem i;
    int rc = find(item, StatusItem::Kind::Environment, i);
    if (rc == OK) entries = std::move(i.strings);
    return rc;
}

int StatusFile::restoreBytes(int item, std::vector<char> &bytes) const {
    StatusItem i;
    int rc = find(item, StatusItem::Kind::Bytes, i);
    if (rc == OK) bytes = std::move(i.bytes);
    return rc;
}

int StatusFile::restoreBytes(int item, void *buffer, size_t capacity, size_t &length) const {
    StatusItem i;
    int rc = find(item, StatusItem::Kind::Bytes, i);
    if (rc != OK) return rc;
    // Nothing is copied in part: 12 stored bytes and a capacity of 8 leave buffer and length
    // untouched.
    if (i.bytes.size() > capacity) return UNREADABLE;
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (!i.bytes.empty()) std::memcpy(buffer, i.bytes.data(), i.bytes.size());
    length = i.bytes.size();
    return OK;
}

int StatusFile::restoreElement(int item, Element &element) const {
    std::vector<char> bytes;
    int rc = restoreBytes(item, bytes);
    if (rc != OK) return rc;
    auto s = NetRecordStream::overMemory(std::move(bytes));
    s->decode();
    Element *into = &element;
    // The stream must first move to the record before the element can be decoded from it. A
    // failure in decoding may leave the element partly changed, unlike the other restores.
    return s->skiprecord() && Element::route_decode(*s, into) ? OK : UNREADABLE;
}
