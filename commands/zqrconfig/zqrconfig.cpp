// zqrconfig: prepares the configuration database (-i: the master
// configuration file made to name it, the configuration files loaded into
// it) and changes (-c) or shows (-d) machine keywords stored there.
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/TopologySplit.h"
#include "commands/frame/CommandFrame.h"
#include "commands/frame/ListReaders.h"
#include "commands/frame/ZqGetOpt.h"
#include "commands/zqrconfig/ConfigResults.h"
#include "commands/zqrconfig/MasterFileEdit.h"
#include "commands/zqrconfig/StringsConvert.h"
#include "runtime/base/Log.h"
#include "runtime/client/ClusterAuth.h"
#include "runtime/client/ZqrConfig.h"
#include "runtime/config/MasterConfig.h"
#include "runtime/db/CfgLoc.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/db/DBConnectionPool.h"

namespace {
constexpr const char *kOdbcLibrary = "libodbc.so";
constexpr const char *kSampleConfig = "/opt/kvozq/Tarv/resmgr/full/samples/Tarv_config.l";

// What secondPass gathers from the command line. mode is -1 until -i, -c or -d sets it to 0, 1 or
// 2, and changeOrDisplay passes that number straight to zqr_config. The string lists are owned
// here and are released only when a repeated option replaces them.
struct Options {
    int mode = -1;
    bool c = false, d = false, i = false, f = false, h = false, t = false, q = false;
    char **keywords = nullptr;  // -d
    char **changes = nullptr;   // -c
    char **files = nullptr;     // -f
    char **hosts = nullptr;     // -h
    std::string topology;       // -t
};

void usage() {
    dprintfx(D::ALWAYS, 61, 21,
             "%1$s: Usage: zqrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t "
             "topology_file] | [-h hostlist] {-d keywords ... | -c keyword=value ...}\n",
             cmdName);
}

// The code is 1 for -? and for modes that exclude each other, and 255 for arguments that are
// missing or do not fit together.
[[noreturn]] void usageExit(int rc) {
    usage();
    endCommand(rc);
}

// Ends with 0, because help that was asked for is a success; the short usage of -? ends with 1.
[[noreturn]] void extendedUsage() {
    dprintfx(D::ALWAYS, 61, 22,
             "%1$s: Usage: zqrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t "
             "topology_file] | [-h hostlist] {-d keywords ... | -c keyword=value ...}\n\n"
             "            Options:\n\n"
             "            -?  Provides a short usage message.\n\n"
             "            -H  Provides extended help information.\n\n"
             "            -v  Outputs the name of the command, release number, service level,\n"
             "            service level date, and operating system used to build the command.\n\n"
             "            -q  Quiet mode for initialization database procedure.\n\n"
             "            -i  Initializes the configuration database.\n\n"
             "            -f config_file_list\n\n"
             "            Is a blank-delimited list of configuration files which are used\n"
             "            to initialize the database\n\n"
             "            -t topology_file\n\n"
             "            Specifies an vCLM Cluster Configuration file.\n\n"
             "            -h hostlist\n\n"
             "            Is a blank-delimited list of machines.\n\n"
             "            -d keywords\n\n"
             "            Displays the value set for the specified keywords for the machines "
             "set in the\n"
             "            -h option. If no machine is specified, the value of the default\n"
             "            machine is displayed.\n\n"
             "            -c keyword=value\n\n"
             "            Changes the value of the keyword to the new value provided. The "
             "change applies\n"
             "            to machines specified by the -h option. If no machine is specified, "
             "the change\n"
             "            applies to the default machine.\n",
             cmdName);
    endCommand(0);
}

// Help and version are looked at first, before anything else is read.
void firstPass(int argc, char **argv) {
    // The first of these letters ends the command, so control comes back only when none was met.
    // secondPass then reads the same argv with a scanner of its own.
    ZqGetOpt opt(argc, argv, "?Hv");
    for (int c; (c = opt.next()) != -1;) {
        if (c == '?') usageExit(1);
        if (c == 'H') extendedUsage();
        if (c == 'v') {
            printVersionLine();
            endCommand(0);
        }
    }
}

// A list option's arguments, copied; the usage and 255 when there are none.
char **takeList(ZqGetOpt &opt, bool hosts) {
    // The caller gets a copy that is never null and that it must release with freeStringList; an
    // empty list or a failed copy ends the command here.
    char **list = opt.list();
    if (!list || !*list) usageExit(255);
    char **copy = hosts ? GetHosts(&list, 0) : GetStrings(&list);
    if (!copy) OutOfMemory();
    return copy;
}

// Turns the letter into the mode, i to 0, c to 1 and d to 2, and ends the command when a different
// mode is already set. Repeating the same letter is accepted.
void takeMode(Options &o, char letter) {
    const int mode = letter == 'i' ? 0 : letter == 'c' ? 1 : 2;
    if (o.mode != -1 && o.mode != mode) {
        // The message names the pair in a fixed order, however it was typed: -i first when it is
        // one of the two, otherwise -d before -c. With mode 1 held and d read, withI is false and
        // the text names -d and -c.
        const bool withI = o.mode == 0 || mode == 0;
        const char *first = withI ? "-i" : "-d";
        const char *second = withI ? (o.mode == 2 || mode == 2 ? "-d" : "-c") : "-c";
        dprintfx(D::ALWAYS, 1, 30,
                 "%1$s: 7613-038 The %2$s option and the %3$s option are not compatible.\n",
                 cmdName, first, second);
        usageExit(1);
    }
    o.mode = mode;
}

Options secondPass(int argc, char **argv) {
    Options o;
    ZqGetOpt opt(argc, argv, "qit:f^h^d^c^");
    // Set by every option except -q, which asks for nothing by itself; a command line with only -q
    // therefore ends in the usage.
    bool other = false;
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
        case 'q': o.q = true; break;
        case 'i':
            takeMode(o, 'i');
            o.i = other = true;
            break;
        case 'c':
            takeMode(o, 'c');
            // A repeated option replaces its earlier list, so the old copy is released first and
            // the last one given counts.
            freeStringList(o.changes);
            o.changes = takeList(opt, false);
            o.c = other = true;
            break;
        case 'd':
            takeMode(o, 'd');
            freeStringList(o.keywords);
            o.keywords = takeList(opt, false);
            o.d = other = true;
            break;
        case 'f':
            freeStringList(o.files);
            o.files = takeList(opt, false);
            o.f = other = true;
            break;
        case 'h':
            freeStringList(o.hosts);
            o.hosts = takeList(opt, true);
            o.h = other = true;
            break;
        case 't': {
            char **value = opt.list();
            if (!value || !*value) usageExit(255);
            // Only the first argument is kept, and it is copied into the string, so it does not
            // depend on opt, which is gone when this function returns.
            o.topology = *value;
            o.t = other = true;
            break;
        }
        default: usageExit(255);
        }
    }
    // Past this test mode is 0, 1 or 2, which main relies on: -t and -f need -i, -h needs -c or
    // -d, and the other letters that set other choose a mode themselves. For example, -h with a
    // host but neither -c nor -d stops here with 255.
    if (!other || ((o.t || o.f) && !o.i) || (o.h && !o.c && !o.d)) usageExit(255);
    return o;
}

// Temporary files of -t, removed at exit and by the termination handler.
char topologyConfig[4096];
// An empty first byte means that there is no file to remove. Both arrays are static and start
// zeroed, so the handler can read them before -t has been looked at and without allocating.
char topologyAdmin[4096];

// Also runs inside a signal handler, so it must keep to calls that are allowed there, as unlink
// is.
void removeTemporaryFiles() {
    if (topologyConfig[0]) unlink(topologyConfig);
    if (topologyAdmin[0]) unlink(topologyAdmin);
}

// _exit does not run the atexit handlers, so the files are removed here first. exit would run them
// and flush the output streams, which must not be done from a signal handler.
extern "C" void sigHandler(int) {
    removeTemporaryFiles();
    _exit(1);
}

void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = sigHandler;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGQUIT}) sigaction(s, &sa, nullptr);
}

// One answer: 'y' or 'n', asked again for anything else; the end of input
// is taken as "n".
bool answerYes() {
    for (;;) {
        // Room for one character and the terminator, so fgets leaves the rest of the line unread.
        // Only the first character counts: "yes" is taken as y, while an empty line gives the
        // newline itself and is asked again.
        char answer[2] = {0, 0};
        if (!fgets(answer, sizeof answer, stdin)) return false;
        // The rest of the line is dropped, or it would be taken as the answer to the next
        // question. When the newline has already been read there is nothing to drop, and getchar
        // would wait for another line.
        if (answer[0] != '\n')
            for (int c; (c = getchar()) != '\n' && c != EOF;) {
            }
        if (answer[0] == 'y' || answer[0] == 'Y') return true;
        if (answer[0] == 'n' || answer[0] == 'N') return false;
        dprintfx(D::ALWAYS, 61, 9, "Enter y or n: ");
    }
}

// Prints the text that came back with the failure, if there is one, then a fixed message for the
// codes listed here. Any other code adds nothing. error stays with the caller, who deletes it
// after this call.
void printFailure(int rc, ZqError *error) {
    if (error) dprintfx(D::ALWAYS, "%s: %s\n", cmdName, error->text().c_str());
    switch (rc) {
    case -11:
        dprintfx(D::ALWAYS, 59, 17,
                 "%1$s: 7634-017 A value for the keyword TarvDB is not specified in the master "
                 "configuration file.\n",
                 cmdName);
        break;
    case -10:
        dprintfx(D::ALWAYS,
                 "%1$s: 7651-999 Failed to open %2$s. Check that the ODBC library package is "
                 "installed and retry.\n",
                 cmdName, kOdbcLibrary);
        break;
    case -4:
    case -2:
        dprintfx(D::ALWAYS, 61, 3, "%1$s: A database operation was not successful.\n", cmdName);
        break;
    case -3:
        dprintfx(D::ALWAYS, 59, 13,
                 "%1$s: 7634-013 Configuration errors were found when checking the "
                 "configuration data.\n",
                 cmdName);
        break;
    default: break;
    }
}

// An exit status holds one byte, so negative codes are mapped to the top of its range: -3 becomes
// 253 and -11 becomes 245. Zero and positive codes pass unchanged.
int exitCode(int rc) { return rc < 0 ? 256 + rc : rc; }

// True for a directory too, and false for any failure of stat, not only for a missing file.
bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The master configuration file's edits of -i, kept so that a failure can
// put it back.
struct MasterFile {
    std::string path;
    // Stands when the file did not exist before; otherwise initialize replaces it with the mode
    // that stat reports.
    mode_t mode = 0644;
    std::string rollback;  // the contents before the first edit

    // Ends the command once the file may have been edited. When rewrite has saved nothing,
    // rollback is empty and file_rollback only prints its message.
    [[noreturn]] void rollBackAndEnd(int rc) {
        file_rollback(path, rollback, mode);
        endCommand(rc);
    }
    // Rewrites the file with edit applied; a file that cannot be read
    // stays as it is.
    template <typename Edit>
    void rewrite(Edit edit) {
        std::string contents;
        if (!readLines(path, contents)) return;
        // Only the first call saves the text. -i can rewrite the file twice, for TarvDB and for
        // TarvConfig, and a second save would keep the already edited text as the one to go back
        // to.
        if (rollback.empty()) rollback = contents;
        (void)writeContents(path, edit(contents));
    }
};

// Step by step as -i runs: the file made to name the database, the
// database checked, the files collected and loaded.
[[noreturn]] void initialize(const Options &o) {
    // Both the effective user and the effective group must be root, tested before the steps below
    // touch the master file.
    if (geteuid() != 0 || getegid() != 0) {
        dprintfx(D::ALWAYS, 32, 31, "%1$s: 7628-615 The %2$s command must be run as root.\n",
                 cmdName, "-i");
        endCommand(255);
    }
    // May be empty; the TarvDB value of the master file is then used instead. Past the branches
    // below dsn always names a database, because the cases without a name end the command.
    std::string dsn = get_dsn(defcfgloc()).c_str();
    MasterFile master;
    master.path = get_tarv_cfg().c_str();
    struct stat st {};
    bool haveFile = false;
    if (stat(master.path.c_str(), &st) == 0) {
        haveFile = true;
        // Keeps the permission, setuid, setgid and sticky bits and cuts off the file type, so that
        // the value can be given to chmod.
        master.mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        // A missing file is no error yet, since it is created below when a DSN is known. Any other
        // failure leaves open whether there is a file to preserve, so the command stops.
        dprintfx(D::ALWAYS, 1, 22, "%1$s: 7613-030 Cannot stat file %2$s.\n", cmdName,
                 master.path.c_str());
        endCommand(1);
    }

    std::string tarvConfig;
    if (haveFile) {
        std::string tarvDb;
        const bool namesDb = get_config_value(master.path, "TarvDB", tarvDb);
        if (!dsn.empty()) {
            // A file that already names this database, in any case, is left alone. Otherwise the
            // old lines are put out of force and a new one is added at the end: with dsn NEW,
            // "TarvDB = OLD" becomes "#TarvDB = OLD" followed by "TarvDB = NEW".
            if (!namesDb || strcasecmp(tarvDb.c_str(), dsn.c_str()) != 0)
                master.rewrite([&](const std::string &contents) {
                    return commentOutLines(contents, "tarvdb") + "TarvDB = " + dsn + "\n";
                });
        } else if (namesDb && !tarvDb.empty() && strcasecmp(tarvDb.c_str(), "none") != 0) {
            // The file's own name serves and its TarvDB line needs no edit. The word none, in any
            // case, counts as no name.
            dsn = tarvDb;
        } else {
            dprintfx(D::ALWAYS, 59, 11,
                     "%1$s: 7634-011 No Data Source Name (DSN) was provided to identify the "
                     "database which will contain Tarvex database tables.\n",
                     cmdName);
            endCommand(1);
        }
        // The value has to be read before the rewrite below puts its line out of force; from then
        // on tarvConfig holds it for the choice of files.
        if (get_config_value(master.path, "TarvConfig", tarvConfig)) {
            if (!tarvConfig.empty() && tarvConfig[0] != '/') {
                // A relative path is taken from the directory of the master file, not from the
                // current one: conf/a with a master file /x/m.cfg gives /x/conf/a. A master path
                // without a slash gives ./conf/a.
                const size_t slash = master.path.rfind('/');
                tarvConfig = (slash == std::string::npos ? std::string(".")
                                                         : master.path.substr(0, slash)) +
                             "/" + tarvConfig;
            }
            // tarvconfig is also found inside tarvconfigshmkey, so lines with the longer word are
            // excepted and stay in force.
            master.rewrite([](const std::string &contents) {
                return commentOutLines(contents, "tarvconfig", "tarvconfigshmkey");
            });
        }
    } else if (!dsn.empty()) {
        // The order of the tests matters: after a failed fopen neither fprintf nor fclose is
        // reached with a null stream. fclose is tested too, because buffered text may be written
        // only then and a full disk shows up there.
        FILE *out = fopen(master.path.c_str(), "w");
        if (!out || fprintf(out, "TarvUserid = tarv\nTarvGroupid = tarv\nTarvDB = %s\n",
                            dsn.c_str()) < 0 ||
            fclose(out) != 0) {
            dprintfx(D::ALWAYS, 1, 55, "%1$s: 7613-409 unable to create file %2$s.\n", cmdName,
                     master.path.c_str());
            endCommand(1);
        }
    } else {
        dprintfx(D::ALWAYS, 59, 11,
                 "%1$s: 7634-011 No Data Source Name (DSN) was provided to identify the "
                 "database which will contain Tarvex database tables.\n",
                 cmdName);
        endCommand(1);
    }

    // The database can be reached; ask before its data is replaced.
    {
        // The pool serves only this check; it is terminated before the user is asked, so no
        // connection is held while the command waits for an answer.
        DBConnectionPool &pool = DBConnectionPool::instance();
        string why;
        if (pool.init(string(dsn.c_str()), 1, 1, why) != 0) {
            dprintfx(D::ALWAYS, 59, 1,
                     "%1$s: 7634-001 Cannot connect to the database defined by the DSN stanza "
                     "%2$s.\n",
                     cmdName, dsn.c_str());
            master.rollBackAndEnd(255);
        }
        bool holds = false;
        {
            // The lease has a block of its own so that it is gone before pool.terminate runs
            // below.
            DBConnectionPool::Lease db = pool.take(why);
            if (!db) {
                dprintfx(D::ALWAYS, 59, 2,
                         "%1$s: 7634-002 Cannot get a connection from the database connection "
                         "pool.\n",
                         cmdName);
                pool.terminate();
                master.rollBackAndEnd(255);
            }
            holds = ConfigTables::holdsConfiguration(*db.get());
        }
        pool.terminate();
        if (!holds) {
            dprintfx(D::ALWAYS, 61, 4, "Tarvex tables are being created in the %1$s database.\n",
                     dsn.c_str());
        } else if (o.q) {
            dprintfx(D::ALWAYS, 61, 6,
                     "The database specified, %1$s, already contains Tarvex configuration "
                     "data.\nAll configuration data in the Tarvex tables is replaced.\n",
                     dsn.c_str());
        } else {
            dprintfx(D::ALWAYS, 61, 5,
                     "The database specified, %1$s, already contains Tarvex configuration "
                     "data.\nDo you want to replace the Tarvex configuration data? (y/n): ",
                     dsn.c_str());
            // A refusal is the user's choice and not an error, so the exit code is 0, but the
            // edits to the master file are still undone.
            if (!answerYes()) master.rollBackAndEnd(0);
        }
    }

    // The files to load, in order.
    char **files = static_cast<char **>(calloc(129, sizeof(char *)));
    if (!files) {
        dprintfx(D::ALWAYS, 1, 9, "%1$s: 7613-010 Unable to allocate memory.\n", cmdName);
        master.rollBackAndEnd(255);
    }
    // count is the next free slot of files. shown is the same list as the user will read it, one
    // name to a line.
    int count = 0;
    std::string shown;
    auto add = [&](const std::string &file) {
        // 128 names fill the 129 zeroed slots except the last, which stays null and ends the list.
        if (count >= 128) return;
        files[count] = strdup(file.c_str());
        if (!files[count]) {
            dprintfx(D::ALWAYS, 1, 9, "%1$s: 7613-010 Unable to allocate memory.\n", cmdName);
            master.rollBackAndEnd(255);
        }
        ++count;
        shown += file + "\n";
    };
    // The first source that applies is used: the files of -f, the TarvConfig value, Tarv_config in
    // the home directory of the user tarv, then the sample. Only the last two are tested for
    // existence here; names from the first two are passed on as given.
    if (o.files) {
        for (char **f = o.files; *f; ++f) add(*f);
    } else if (!tarvConfig.empty()) {
        add(tarvConfig);
    } else {
        // Large enough for any passwd entry (long home paths, gecos).
        std::vector<char> buf(16384);
        struct passwd pw {}, *found = nullptr;
        // getpwnam_r also returns 0 when there is no such user and then leaves found null, so both
        // are tested. The strings of pw lie in buf, which must live as long as they are used.
        if (getpwnam_r("tarv", &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            exists(std::string(found->pw_dir) + "/Tarv_config"))
            add(std::string(found->pw_dir) + "/Tarv_config");
        if (count == 0 && exists(kSampleConfig)) add(kSampleConfig);
    }
    if (o.t) {
        // mkstemp needs the six X at the end and overwrites them in place, so the arrays then hold
        // the real names for removal.
        std::snprintf(topologyConfig, sizeof topologyConfig, "/tmp/Tarv_config.XXXXXX");
        std::snprintf(topologyAdmin, sizeof topologyAdmin, "/tmp/Tarv_admin.XXXXXX");
        const int configFd = mkstemp(topologyConfig);
        // No file was created, so the name is emptied and removeTemporaryFiles will not unlink a
        // path that is not ours.
        if (configFd < 0) topologyConfig[0] = '\0';
        const int adminFd = mkstemp(topologyAdmin);
        if (adminFd < 0) topologyAdmin[0] = '\0';
        // gen_tmp_configs is given names and not descriptors, so these are closed while the empty
        // files stay.
        if (configFd >= 0) close(configFd);
        if (adminFd >= 0) close(adminFd);
        atexit(removeTemporaryFiles);
        if (configFd >= 0 && adminFd >= 0 &&
            gen_tmp_configs(o.topology.c_str(), topologyConfig, topologyAdmin) > 0) {
            // add puts the temporary name into shown as well. The text is cut back to its earlier
            // length and the name the user gave is shown instead, while files keeps the temporary
            // path.
            const size_t before = shown.size();
            add(topologyConfig);
            shown.resize(before);
            shown += o.topology + "\n";
        }
    }
    if (count == 0) {
        dprintfx(D::ALWAYS, 59, 12,
                 "%1$s: 7634-012 No configuration files are found for initializing the "
                 "database.\n",
                 cmdName);
        freeStringList(files);
        endCommand(0);
    }
    if (o.q) {
        dprintfx(D::ALWAYS, 61, 8,
                 "Initializing configuration data in the Tarvex tables from the following file "
                 "or files:\n%1$s\n",
                 shown.c_str());
    } else {
        dprintfx(D::ALWAYS, 61, 7,
                 "Initializing configuration data in the Tarvex tables from the following file "
                 "or files:\n%1$s\nContinue? (y/n): ",
                 shown.c_str());
        if (!answerYes()) {
            freeStringList(files);
            master.rollBackAndEnd(0);
        }
    }

    ZqError *error = nullptr;
    // The two null arguments are the places where changeOrDisplay passes its results and hosts;
    // loading files uses neither.
    const int rc = zqr_config(kZqrInterfaceVersion, ZqrConfigMode::kInitialize, files, nullptr,
                              nullptr, &error);
    freeStringList(files);
    if (rc == 0) {
        dprintfx(D::ALWAYS, 61, 1, "%1$s: The database initialization has completed.\n",
                 cmdName);
        (void)chmod(master.path.c_str(), master.mode);
        endCommand(0);
    }
    printFailure(rc, error);
    // Has to come before the next call, which does not return.
    delete error;
    master.rollBackAndEnd(exitCode(rc));
}

// -c and -d: the keywords of the hosts' machine stanzas.
[[noreturn]] void changeOrDisplay(const Options &o, char **list) {
    const std::string path = get_tarv_cfg().c_str();
    std::string tarvDb;
    if (!exists(path)) {
        dprintfx(D::ALWAYS, 26, 115, "%1$s: 7628-355 Error processing configuration file. %2$s\n",
                 cmdName, "Tarv.cfg");
        endCommand(255);
    }
    // The value is only tested, not passed on, so that a missing or empty TarvDB is reported
    // before zqr_config is called.
    if (!get_config_value(path, "TarvDB", tarvDb) || tarvDb.empty()) {
        dprintfx(D::ALWAYS, 59, 17,
                 "%1$s: 7634-017 A value for the keyword TarvDB is not specified in the master "
                 "configuration file.\n",
                 cmdName);
        endCommand(255);
    }
    // Without -h the stanza named default is shown or changed. The cast is there because
    // zqr_config takes a list of char pointers. This list lives on the stack and must not be given
    // to freeStringList.
    char *defaultHost[] = {const_cast<char *>("default"), nullptr};
    char **hosts = o.hosts ? o.hosts : defaultHost;
    char **results = nullptr;
    ZqError *error = nullptr;
    const int rc = zqr_config(kZqrInterfaceVersion, o.mode, list, &results, hosts, &error);
    // The answers are printed only after a successful -d; a change prints nothing here when it
    // succeeds.
    if (rc == 0 && o.mode == ZqrConfigMode::kDisplay) printConfigResults(results);
    if (rc != 0) printFailure(rc, error);
    delete error;
    freeStringList(results);
    endCommand(exitCode(rc));
}
}  // namespace

int main(int argc, char **argv) {
    startCommand("zqrconfig");
    if (NLS_CommandLineCheck(argc, argv, cmdName) != 0) {
        dprintfx(D::ALWAYS, 15, 89,
                 "%1$s: 7613-297 The arguments of this command contain characters not in the "
                 "ASCII character set. Exiting.\n",
                 cmdName);
        endCommand(255);
    }
    // Both passes run before the ODBC library is loaded, so help, version and usage errors do not
    // depend on it.
    firstPass(argc, argv);
    Options o = secondPass(argc, argv);
    // For -i the list goes unused, as initialize reads o.files itself. For -c it is built from
    // o.changes, so that the arguments CLASS, =, a and b become one text; arguments that cannot be
    // grouped give null and end in the usage.
    char **list = o.mode == 0 ? o.files : o.mode == 1 ? nullptr : o.keywords;
    if (o.mode == 1) {
        list = strings_convert(o.changes, '=');
        if (!list) usageExit(255);
    }
    string why;
    if (DBLibrary::init(kOdbcLibrary, why) != 0) {
        dprintfx(D::ALWAYS,
                 "%1$s: 7651-999 Failed to open %2$s. Check that the ODBC library package is "
                 "installed and retry.\n",
                 cmdName, kOdbcLibrary);
        endCommand(255);
    }
    // In place before initialize can create the temporary files of -t, so that a signal arriving
    // later still removes them.
    installSignals();
    // Does not return, so the next line is reached only with mode 1 or 2.
    if (o.mode == 0) initialize(o);
    changeOrDisplay(o, list);
}
