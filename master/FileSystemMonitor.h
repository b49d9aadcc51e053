// The file-system monitor: free space and free inodes of the file systems
// that hold the system's working directories, each checked against three
// pairs of bounds (notify, suspend, terminate). A value falling below a
// lower bound reacts once; it reacts again only after it rose above the
// upper bound of that pair.
#pragma once

#include <sys/vfs.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/process/Timer.h"

class Master;

class Threshhold {
  public:
    Threshhold(const char *name, const char *unit, int64_t lower, int64_t upper, Master *master)
        : name_(name), unit_(unit), lower_(lower), upper_(upper), master_(master),
          previous_(lower + 1) {}
    virtual ~Threshhold() = default;

    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(const string &) {}
    virtual void highAction(const string &) {}

    void check(int64_t value, const string &description);
    void tellAdministrator(const string &subject, const string &text);

  protected:
    // description, the name, phrase, bound, "it is currently at" value.
    string text(const string &description, const char *phrase, int64_t bound) const;
    string format(int64_t v) const;

    const char *name_;
    const char *unit_;
    int64_t current_ = 0;
    int64_t lower_, upper_;
    Master *master_;
    int64_t previous_;
    int state_ = 1;
};

class NotifyThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void lowAction(const string &description) override;
    void highAction(const string &description) override;
};

class SuspendThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void setLogs(int on) override { logs_ = on & 1; }
    void setSavelogs(int on) override { savelogs_ = on & 1; }
    void setSchedd(int on) override { schedd_ = on & 1; }
    void setStartd(int on) override { startd_ = on & 1; }
    void setHistory(int on) override { history_ = on & 1; }
    void setReservationHistory(int on) override { reservationHistory_ = on & 1; }
    void lowAction(const string &description) override;
    void highAction(const string &description) override;

  private:
    void switches(int on);
    unsigned logs_ : 1 = 0, savelogs_ : 1 = 0, schedd_ : 1 = 0, startd_ : 1 = 0, history_ : 1 = 0,
                           reservationHistory_ : 1 = 0;
};

class TerminateThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void lowAction(const string &description) override;
};

class FileSystemMonitor {
  public:
    explicit FileSystemMonitor(const string &dir);
    virtual ~FileSystemMonitor() = default;
    virtual void check() = 0;

    void addDir(const string &dir);
    void addThreshhold(std::unique_ptr<Threshhold> t) { thresholds_.push_back(std::move(t)); }
    // 1 when statfs of the first directory succeeds (or there is none).
    int refresh();
    bool sameFileSystem(const struct statfs &other) const;
    void setLogs(int on);
    void setSavelogs(int on);
    void setSchedd(int on);
    void setStartd(int on);
    void setHistory(int on);
    void setReservationHistory(int on);

  protected:
    void checkWith(int64_t value, const char *line, const char *function, const char *unit);
    std::vector<string> dirs_;
    std::vector<std::unique_ptr<Threshhold>> thresholds_;
    string description_;
    struct statfs fs_ {};
};

class FileSystemSizeMonitor : public FileSystemMonitor {
  public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    static FileSystemMonitor *create(const string &dir,
                                     std::vector<std::unique_ptr<FileSystemMonitor>> &monitors);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
  public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    static FileSystemMonitor *create(const string &dir,
                                     std::vector<std::unique_ptr<FileSystemMonitor>> &monitors);
};

// Checks every monitor at once when made, then every period.
class FileSystemIntervalTimer : public IntervalTimer {
  public:
    FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors, int minutes);
    ~FileSystemIntervalTimer() override { stop(); }
    void work();
    // Thread entry: stops and deletes the timer.
    static void destroy(void *timer);

  protected:
    void do_action() override { work(); }

  private:
    std::vector<std::unique_ptr<FileSystemMonitor>> monitors_;
};
