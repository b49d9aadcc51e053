/*
 * Holds the process-wide state of a command (name, debug flag, return code, default printer) and
 * the ways it ends. startCommand comes first, because the messages here print cmdName and go
 * through the printer it installs. A refused argument and the fatal messages leave through
 * endCommand, which exits with the status it is given and does not look at the code stored by
 * set_rc.
 */
#include "commands/frame/CommandFrame.h"

#include <cstdlib>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/SemaphoreConfig.h"

const char *cmdName = "";
int Cmd_Debug = 0;

namespace {
int rc_ = 0;
constexpr const char *kRelease = "1.0.0";
constexpr const char *kBuildLevel = "0";
constexpr const char *kPlatform = "RHEL  6.0";
constexpr int kProtocolVersion = 210;
}  // namespace

void useOutPrinter() { Printer::setDefPrinter(new PrinterToStdout); }
void useSeverePrinter() { Printer::setDefPrinter(new PrinterToStderr); }

void startCommand(const char *name) {
    cmdName = name;
    setProgramName(name);
    Catalog::open();
    useOutPrinter();
}

void endCommand(int status) {
    Printer::setDefPrinter(nullptr);
    std::exit(status);
}

int *set_rc(int rc) {
    rc_ = rc;
    // The address is that of the stored code itself, so a write through it changes what get_rc
    // answers.
    return &rc_;
}

int get_rc() { return rc_; }

int nls_verify_string(const char *, const char *argument) {
    // Read as unsigned: where char is signed, a byte such as 0xc3 would be negative and never
    // exceed 0x7f.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(argument); *p; ++p)
        if (*p > 0x7f) return 1;
    return 0;
}

int NLS_CommandLineCheck(int argc, char **argv, const char *name) {
    for (int i = 0; i < argc && argv[i]; ++i)
        if (int rc = nls_verify_string(name, argv[i])) return rc;
    return 0;
}

void checkCommandLine(int argc, char **argv) {
    if (NLS_CommandLineCheck(argc, argv, cmdName) == 0) return;
    dprintfx(D::ALWAYS, 15, 89,
             "%1$s: 7613-297 The arguments of this command contain characters not in the ASCII "
             "character set. Exiting.\n",
             cmdName);
    endCommand(1);
}

ZqCluster *readCommandConfiguration() {
    // A configuration already in force is kept, so a later call does not read the files again. p
    // and v bracket the reload, with no return between them.
    if (!ZqConfig::current()) {
        SemaphoreConfig::p("readCommandConfiguration");
        ConfigReport report;
        ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files);
        SemaphoreConfig::v("readCommandConfiguration");
    }
    return ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
}

void printVersionLine() {
    useOutPrinter();
    dprintfx(D::ALWAYS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", cmdName,
             kRelease, kBuildLevel, __DATE__, kPlatform, kProtocolVersion);
}

void OutOfMemory() {
    dprintfx(D::ALWAYS, 1, 9, "%1$s: 7613-010 Unable to allocate memory.\n", cmdName);
    endCommand(1);
}

void InternalErrors() {
    dprintfx(D::ALWAYS, 7, 32, "%1$s: 7613-176 Internal errors detected. Exiting.\n",
             cmdName);
    endCommand(1);
}

void printIncompatibility(const char *option, const char *others) {
    dprintfx(D::ALWAYS, 1, 31,
             "%1$s: 7613-039 The %2$s option is not compatible with any of the following "
             "options: %3$s.\n",
             cmdName, option, others);
}
