/*
 * Carries out one configuration action per run, chosen by option bits. initialize turns the
 * command line into those bits and a keyword, config builds the ZqConfigToShm object from them,
 * and runAction then deletes, updates or refreshes through that object. The order is fixed: the
 * actions use config_ without a null test, and options parsed after config would not reach it.
 * Errors thrown as ZqError pointers end in the actions, which log them, delete them and answer 8.
 */
#include "configurator/Configurator.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/db/DBConnectionPool.h"
#include "runtime/model/Machine.h"
#include "runtime/process/SignalThread.h"

const char *Configurator_cmdName = "Tarv_configurator";
Configurator *Configurator::theConfigurator = nullptr;

namespace {
constexpr const char *kRelease = "1.0.0";
constexpr const char *kBuildLevel = "0";
constexpr const char *kPlatform = "Linux";

// The loader's log lines, on standard error (standard output may carry
// the raw configuration to the parent), each after the program label.
class LoaderPrinter : public Printer {
public:
    explicit LoaderPrinter(const char *label) : label_(label) {}

protected:
    // The label goes out once per call, not once per line of text. The length is passed on, so the
    // text need not end with a null byte.
    void write(const char *text, int length) override {
        std::fputs(label_.c_str(), stderr);
        std::fwrite(text, 1, static_cast<size_t>(length), stderr);
        std::fflush(stderr);
    }

private:
    string label_;
};

// Writes a caught error's text and deletes it.
int explained(ZqError *e) {
    // The text is copied out before the error is deleted. A newline is added only when the text
    // lacks one, and the text is passed as an argument, so percent signs in it are printed as they
    // are.
    const string text = e->explain();
    dprintfx(D::ALWAYS, (!text.empty() && text[text.length() - 1] == '\n') ? "%s" : "%s\n", text.c_str());
    delete e;
    return 8;
}

// Uses the real user id, which in a set-user-id program is still the caller's while the effective
// one is the file owner's. Gives an empty string when the lookup fails or finds no entry.
string realUserName() {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    return string(found->pw_name);
}
}  // namespace

Configurator::Configurator() : ZqSingleNetProcess(2) {
    theConfigurator = this;
}

Configurator::~Configurator() {
    // config_ is null when config was never called. The connection pool is ended first, because
    // the test for a database reads the master configuration that config_ holds.
    if (config_) {
        const MasterConfig *master = config_->masterConfig();
        if (master && master->has(MasterConfig::DATABASE)) DBConnectionPool::instance().terminate();
        config_->deallocate();
        config_ = nullptr;
    }
    if (theConfigurator == this) theConfigurator = nullptr;
}

const char *Configurator::myName() {
    return Configurator_cmdName;
}

int Configurator::initialize(int argc, char **argv) {
    path_ = argc > 0 && argv[0] ? argv[0] : Configurator_cmdName;
    // For /bin/abc the last slash is at 4 and the base name is abc; without a slash the whole path
    // is used.
    const int slash = path_.rfind('/');
    baseName_ = slash < 0 ? path_ : path_.substr(slash + 1);
    // Silences getopt's own messages. The leading colon in the option string makes a missing
    // argument come back as ':', which leads to usage.
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt(argc, argv, ":crdpsvu:")) != -1;) {
        switch (c) {
            case 'c': options_ |= ZqConfigToShm::CHECK; break;
            case 'r': options_ |= ZqConfigToShm::RAW; break;
            case 'd': options_ |= ZqConfigToShm::DELETE; break;
            case 's': options_ |= ZqConfigToShm::REGISTER; break;
            case 'p': options_ |= ZqConfigToShm::PROCEED; break;
            case 'u':
                // -u drops the bits of the options before it.
                options_ = ZqConfigToShm::UPDATE;
                // An unknown word leaves keyword_ as it was.
                if (std::strcmp(optarg, "stop") == 0) keyword_ = ZqConfigToShm::STOP;
                else if (std::strcmp(optarg, "recycle") == 0) keyword_ = ZqConfigToShm::RECYCLE;
                else if (std::strcmp(optarg, "reconfig") == 0) keyword_ = ZqConfigToShm::RECONFIG;
                break;
            case 'v':
                std::printf("%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", baseName_.c_str(), kRelease,
                            kBuildLevel, __DATE__, kPlatform, Machine::kProtocolVersion);
                exit(0);
                break;
            case ':': usage(); break;
            default: {
                string line;
                for (int i = 0; i < argc; ++i) line.appendf("%s ", argv[i]);
                dprintfx(D::ALWAYS, "%s\n", line.c_str());
                usage();
            }
        }
    }
    return 0;
}

void Configurator::usage() {
    dprintfx(D::ALWAYS, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", baseName_.c_str());
    dprintfx(D::ALWAYS, "This binary should only ever be invoked from a Tarvex process. \n");
    exit(2);
}

void Configurator::set_sigs() {
    SignalThread::ignoreBrokenPipe();
}

void Configurator::config() {
    config_ = new ZqConfigToShm(options_, keyword_);
    auto *printer = new LoaderPrinter(" Tarv_configurator ");
    printer->setDebugFlags(D::ALWAYS);
    Printer::setDefPrinter(printer);
    // Read only if the constructor left no master configuration. The printer is already installed,
    // so messages logged during the read carry the label.
    if (!config_->masterConfig()) {
        ConfigReport report;
        config_->readMasterConfigFile(get_tarv_cfg(), report);
    }
}

// Throws unless the real user is root or the administrator named in the master configuration, so
// it must come first inside the action's try. Without a master configuration only root passes. A
// user without a name is shown by number.
void Configurator::requireAdministrator(const char *what) {
    if (getuid() == 0) return;
    const MasterConfig *master = config_->masterConfig();
    const string user = realUserName();
    if (master && !user.empty() && user == master->userid) return;
    throw new LoaderError(string::format(
        "%s: Only root or the Tarvex administrator may %s; user %s may not.\n", myName(), what,
        user.empty() ? string(static_cast<int>(getuid())).c_str() : user.c_str()));
}

int Configurator::deleteShm() {
    int semaphores = 0, segments = 0;
    try {
        requireAdministrator("remove the configuration segments");
        config_->deregisterLocalHost();
        config_->deleteShm(0, &semaphores, &segments);
    } catch (ZqError *e) {
        return explained(e);
    }
    // The zeroed array and the length of 255 keep the name terminated even if it is cut.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // clang-format off
    dprintfx(D::ALWAYS | D::CATALOG, 8, 37, "%1$s: %2$d Tarvex configuration semaphores and %3$d Tarvex shared memory segments have been removed from %4$s.\n", "zqctl", semaphores, segments, host);
    // clang-format on
    return 0;
}

int Configurator::updateShm() {
    try {
        requireAdministrator("signal the master daemon");
        config_->updateShm();
    } catch (ZqError *e) {
        return explained(e);
    }
    return 0;
}

// The default action. Unlike the other two it makes no administrator check.
int Configurator::refreshShm() {
    try {
        config_->read();
    } catch (ZqError *e) {
        return explained(e);
    }
    return 0;
}

// DELETE is tested first. With -d -u stop the -u has dropped the DELETE bit, so the master is
// signalled; with -u stop -d both bits are set and the segments are removed.
int Configurator::runAction() {
    if (options_ & ZqConfigToShm::DELETE) return deleteShm();
    if (options_ & ZqConfigToShm::UPDATE) return updateShm();
    return refreshShm();
}
