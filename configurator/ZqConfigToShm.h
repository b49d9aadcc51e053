// ZqConfigToShm: the configuration loader's configuration object. It reads
// the cluster configuration from its source and writes its image into the
// machine's System V configuration segment (read), removes configuration
// segments (deleteShm) and signals the local master (updateShm).
#pragma once

#include <vector>

#include "configurator/RawBuffers.h"
#include "runtime/base/Error.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"

class ZqShmConfig;

// A loader failure: its text is the whole message.
class LoaderError : public ZqError {
public:
    explicit LoaderError(const string &text) : ZqError(1, text.c_str()), text_(text) {}
    string explain() const override { return text_; }

private:
    string text_;
};

class ZqConfigToShm : public ZqConfig {
public:
    // The option word of the loader's command line.
    enum Option : int { CHECK = 1, RAW = 2, DELETE = 4, REGISTER = 8, PROCEED = 16, UPDATE = 32 };
    // The -u keywords.
    enum Keyword : int { NONE = -1, STOP = 1, RECYCLE = 2, RECONFIG = 3 };

    static constexpr int kLastAttempt = 254;
    static constexpr const char *kReadSignature = "virtual int ZqConfigToShm::read()";

    ZqConfigToShm(int options, int keyword);
    ~ZqConfigToShm() override;

    // Reads the master configuration file; false (with report) when it
    // cannot be read.
    bool readMasterConfigFile(const string &path, ConfigReport &report);

    // The refresh: the configuration into the segment. 0, or throws a
    // LoaderError.
    int read();
    // Every configuration segment of the machine but the one of key keep,
    // each with its semaphore, removed; the removals counted where given.
    int deleteShm(int keep, int *semaphores, int *segments) override;
    // Signals the local master by the keyword, or removes the segments
    // when no master runs. Answers the kill result, or 0.
    int updateShm() override;
    // Rewrites file with the key line "TarvConfigShmKey = key" as its last
    // line (crash-safe: a temporary file, synced, renamed over it).
    static int saveShmKey(int key, const string &file);

    // Takes this machine out of the configuration database's hosts (-d).
    void deregisterLocalHost();
    // 1 when the segment already holds the image of the current source.
    int isUptoDate(ZqShmConfig *segment) override;
    // Builds the six buffers for a command code (115 the image, 79 raw).
    int prepareShmBuffers(uint32_t command);
    int copyToSharedSegment(ZqShmConfig *segment);
    int localChangeBits();

    // The refusals of a configuration read, one message per line.
    static string refusalText(const ConfigReport &report);

private:
    // Key choice and attach with the segment's lock held (throws when the
    // search is exhausted).
    ZqShmConfig *attachWithKeySearch();
    // Reads the configuration from its source once.
    void readSource();
    // The database source (ZqConfigToShmDB.cpp): the connection pool (0, or
    // -1 when it cannot be set up), the configuration, the host list.
    int initDBConnectionPool(const MasterConfig &master);
    void getRawConfigFromDB(const MasterConfig &master);
    void registerHost(const string &host);
    // The master's configuration service and the parent (ZqConfigToShmRaw.cpp).
    void getRawConfigFromServer();
    void sendRawConfigToParent();
    [[noreturn]] void giveUpKeySearch();

    int options_;
    int keyword_;
    bool sourceRead_ = false;
    int attachedKey_ = -1;
    bool keyChanged_ = false;
    ShmImage::Buffers buffers_;
    ConfigStringContainer nonExpandable_, expandable_;
    // The raw buffers a configuration server gave, passed on as they came
    // for -r (the configuration objects built of them hold no file strings).
    ShmImage::Buffers served_;
};
