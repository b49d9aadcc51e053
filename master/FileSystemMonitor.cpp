/*
 * Measures free bytes or free inodes with statfs each time the timer fires and hands the value to
 * the threshholds of that file system. Directories on one file system share a monitor, found by
 * the file-system id, so a shortage is reported once and not per directory. Each threshhold
 * remembers which side it was last on and acts only on a crossing: it mails the administrator,
 * switches logs and accounting, drains or resumes daemons, or shuts the master down. Threshholds
 * are added first, then the setters are called, then the timer is made.
 */
#include "master/FileSystemMonitor.h"

#include <cerrno>
#include <cstring>

#include "master/Master.h"
#include "runtime/base/Log.h"

namespace {
constexpr long kReiserFs = 0x52654973;

// The id is copied out as two words because fsid_t has no portable member names; i is 0 or 1.
unsigned word(const struct statfs &fs, int i) {
    unsigned words[2];
    static_assert(sizeof fs.f_fsid == sizeof words);
    std::memcpy(words, &fs.f_fsid, sizeof words);
    return words[i];
}
}  // namespace

// The space appears only with a unit: 5 gives "5 B" for bytes and "5" for inodes.
string Threshhold::format(int64_t v) const {
    return string::format("%lld%s%s", static_cast<long long>(v), *unit_ ? " " : "", unit_);
}

string Threshhold::text(const string &description, const char *phrase, int64_t bound) const {
    return description + "\n" + name_ + phrase + format(bound) + "\nit is currently at " +
           format(current_);
}

void Threshhold::tellAdministrator(const string &subject, const string &text) {
    if (master_) master_->mail_to_admin(subject.c_str(), text, 0);
}

// state_ 1 waits for a fall, 0 for a recovery. With bounds 100 and 200, previous_ starts at 101,
// so a first value of 90 already calls lowAction(); 150 then does nothing, 210 calls highAction(),
// and a return to 150 is silent again. A value equal to a bound is no crossing.
void Threshhold::check(int64_t value, const string &description) {
    // Set before the actions, since text() reports it as the present value.
    current_ = value;
    if (state_ == 1) {
        if (previous_ >= lower_ && value < lower_) {
            lowAction(description);
            state_ = 0;
        }
    } else if (previous_ <= upper_ && value > upper_) {
        highAction(description);
        state_ = 1;
    }
    previous_ = value;
}

void NotifyThreshhold::lowAction(const string &description) {
    const string t = text(description, " has fallen below the specified lower Notify threshhold of ",
                          lower_);
    dprintfx(D::ALWAYS, "%s\n", t.c_str());
    tellAdministrator(string(name_) + " Low", t);
}

void NotifyThreshhold::highAction(const string &description) {
    const string t = text(
        description, " has recovered and is now above specified upper Notify threshhold of ", upper_);
    dprintfx(D::ALWAYS, "%s\n", t.c_str());
    tellAdministrator("Filesystem Space recovered", t);
}

// Touches only what the setters selected; the rest keeps its present state.
void SuspendThreshhold::switches(int on) {
    if (logs_) master_->enableLogs(on);
    if (savelogs_) master_->enableSavelogs(on);
    if (history_) master_->enableAccounting(on);
    if (reservationHistory_) master_->enableReservationAccounting(on);
}

void SuspendThreshhold::lowAction(const string &description) {
    string t = text(description, " has fallen below the specified lower Suspend threshhold of ",
                    lower_);
    if (logs_) t += "\nTarvex logs are being stopped";
    if (savelogs_) t += "\nTarvex savelogs are being stopped";
    if (schedd_) {
        t += "\nSchedd is being drained";
        master_->sendDrainCommand(Master::KIND_SCHEDD);
    }
    if (startd_) {
        t += "\nStartd is being drained";
        master_->sendDrainCommand(Master::KIND_STARTD);
    }
    if (history_) t += "\nAccounting is being turned off";
    if (reservationHistory_) t += "\nReservation accounting is being turned off";
    dprintfx(D::ALWAYS, "%s\n", t.c_str());
    tellAdministrator("Tarvex suspended", t);
    // Comes last, because switching the logs off earlier would lose the line just written.
    switches(0);
}

void SuspendThreshhold::highAction(const string &description) {
    string t = text(description, " has risen above the upper Suspend threshhold of ", upper_);
    if (logs_) t += "\nTarvex logs are being resumed";
    if (savelogs_) t += "\nTarvex savelogs are being resumed";
    if (schedd_) {
        t += "\nSchedd is being resumed";
        master_->sendResumeCommand(Master::KIND_SCHEDD);
    }
    if (startd_) {
        t += "\nStartd is being resumed";
        master_->sendResumeCommand(Master::KIND_STARTD);
    }
    if (history_) t += "\nAccounting is being turned on";
    if (reservationHistory_) t += "\nReservation accounting is being turned on";
    dprintfx(D::ALWAYS, "%s\n", t.c_str());
    tellAdministrator("Tarvex resumed", t);
    switches(1);
}

void TerminateThreshhold::lowAction(const string &description) {
    const string t =
        "Tarvex is being terminated because " +
        text(description, " has fallen below the specified lower Terminate threshhold of ", lower_);
    // A suspend threshhold may have switched the logs off; they are turned on for this one line
    // and then put back as they were. There is no highAction() here, so a recovery only arms the
    // threshhold again.
    const int wasOn = master_->enableLogs(1);
    dprintfx(D::ALWAYS, "%s\n", t.c_str());
    if (!wasOn) master_->enableLogs(0);
    tellAdministrator("Tarvex terminated", t);
    // The mail goes out before the shutdown is started.
    master_->sigShutdown();
}

FileSystemMonitor::FileSystemMonitor(const string &dir) {
    dirs_.push_back(dir);
    // Fills fs_, whose id sameFileSystem() needs before the first check.
    refresh();
}

// A directory named twice is listed once in the messages.
void FileSystemMonitor::addDir(const string &dir) {
    for (const string &d : dirs_)
        if (d == dir) return;
    dirs_.push_back(dir);
}

int FileSystemMonitor::refresh() {
    if (dirs_.empty()) return 1;
    // One directory is enough, as all in the list lie on the same file system.
    return statfs(dirs_.front().c_str(), &fs_) == 0 ? 1 : 0;
}

bool FileSystemMonitor::sameFileSystem(const struct statfs &other) const {
    return word(fs_, 0) == word(other, 0) && word(fs_, 1) == word(other, 1);
}

// A setting reaches only the threshholds already added; one added later keeps its own default.
#define FORWARD(Setter) \
    void FileSystemMonitor::Setter(int on) { \
        for (auto &t : thresholds_) t->Setter(on); \
    }
FORWARD(setLogs)
FORWARD(setSavelogs)
FORWARD(setSchedd)
FORWARD(setStartd)
FORWARD(setHistory)
FORWARD(setReservationHistory)
#undef FORWARD

void FileSystemMonitor::checkWith(int64_t value, const char *line, const char *function,
                                  const char *unit) {
    // Built at the first check and then kept, so a directory added afterwards does not appear in
    // the messages.
    if (description_.empty()) {
        description_ = string::format("Filesystem ID = %x %x\nDirectory(ies) =", word(fs_, 0),
                                      word(fs_, 1));
        for (size_t i = 0; i < dirs_.size(); ++i)
            description_ += (i ? ", " : "") + dirs_[i];
    }
    // line is itself the format and must take three strings: function, description and value.
    dprintfx(D::GENERAL, line, function, description_.c_str(),
             string::format("%lld%s%s", static_cast<long long>(value), *unit ? " " : "", unit)
                 .c_str());
    for (auto &t : thresholds_) t->check(value, description_);
}

void FileSystemSizeMonitor::check() {
    static const char *const fn = "virtual void FileSystemSizeMonitor::check()";
    if (!refresh()) {
        dprintfx(D::ALWAYS,
                 "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", fn,
                 dirs_.front().c_str(), std::strerror(errno));
        // Without a fresh value no threshhold is checked, and their states stay as they were.
        return;
    }
    // Both factors are widened before the product: 4,096 times 2,000,000 blocks is 8,192,000,000,
    // too much for 32 bits.
    checkWith(static_cast<int64_t>(fs_.f_bsize) * static_cast<int64_t>(fs_.f_bfree),
              "%s: FileSystemMonitor for %s is %s bytes\n", fn, "B");
}

void FileSystemInodeMonitor::check() {
    static const char *const fn = "virtual void FileSystemInodeMonitor::check()";
    if (!refresh()) {
        dprintfx(D::ALWAYS,
                 "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", fn,
                 dirs_.front().c_str(), std::strerror(errno));
        return;
    }
    checkWith(static_cast<int64_t>(fs_.f_ffree), "%s: FileSystemMonitor for %s is %s\n", fn, "");
}

namespace {
// The result is owned by the list and stays valid as the list grows, since the list holds
// pointers; it is null when statfs fails or inodes are not limited. The list must hold monitors of
// type M only, because the search compares ids and not kinds. inodes has to agree with M.
template <class M>
FileSystemMonitor *findOrCreate(const string &dir,
                                std::vector<std::unique_ptr<FileSystemMonitor>> &monitors,
                                const char *fn, bool inodes) {
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0) {
        dprintfx(D::ALWAYS,
                 inodes ? "%s: statfs failed trying to locate a FileSystemInodeMonitor for %s.\nError was %s\n"
                        : "%s: statfs failed trying to locate a FileSystemSizeMonitor for %s.\nError was %s\n",
                 fn, dir.c_str(), std::strerror(errno));
        return nullptr;
    }
    if (inodes) {
        dprintfx(D::GENERAL, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, dir.c_str(),
                 word(fs, 0), word(fs, 1), static_cast<unsigned>(fs.f_type));
        if (static_cast<long>(fs.f_type) == kReiserFs) {
            dprintfx(D::ALWAYS,
                     "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not limit the number of inodes.\n",
                     dir.c_str());
            return nullptr;
        }
    } else {
        dprintfx(D::GENERAL, "%s: FileSystem id for %s is %x-%x\n", fn, dir.c_str(), word(fs, 0),
                 word(fs, 1));
    }
    for (auto &m : monitors) {
        if (m->sameFileSystem(fs)) {
            m->addDir(dir);
            return m.get();
        }
    }
    dprintfx(D::GENERAL, inodes ? "%s: creating new FileSystemInodeMonitor\n"
                                : "%s: creating new FileSystemSizeMonitor\n",
             fn);
    monitors.push_back(std::make_unique<M>(dir));
    return monitors.back().get();
}
}  // namespace

FileSystemMonitor *FileSystemSizeMonitor::create(
    const string &dir, std::vector<std::unique_ptr<FileSystemMonitor>> &monitors) {
    return findOrCreate<FileSystemSizeMonitor>(
        dir, monitors, "static FileSystemMonitor* FileSystemSizeMonitor::create(string&, UiList<FileSystemMonitor>&)", false);
}

FileSystemMonitor *FileSystemInodeMonitor::create(
    const string &dir, std::vector<std::unique_ptr<FileSystemMonitor>> &monitors) {
    return findOrCreate<FileSystemInodeMonitor>(
        dir, monitors, "static FileSystemMonitor* FileSystemInodeMonitor::create(string&, UiList<FileSystemMonitor>&)", true);
}

FileSystemIntervalTimer::FileSystemIntervalTimer(
    std::vector<std::unique_ptr<FileSystemMonitor>> monitors, int minutes)
    : monitors_(std::move(monitors)) {
    // The first check runs in the constructing thread, before the timer is set.
    work();
    // The interval is in milliseconds: 5 minutes give 300,000. minutes must not exceed 35,791 for
    // the product to fit an int.
    update_interval(minutes * 60000);
}

void FileSystemIntervalTimer::work() {
    for (auto &m : monitors_) m->check();
}

// The destructor stops the timer before monitors_ is destroyed, so no check runs on deleted
// monitors.
void FileSystemIntervalTimer::destroy(void *timer) {
    delete static_cast<FileSystemIntervalTimer *>(timer);
}
