// The configuration database as the master serves it, where the
// configuration lives in one (TarvDB): its connection pool, opened at
// every (re)configuration; the raw buffers of the configuration stored
// there, handed to the configuration loaders that ask (RawCfgCmd 79); the
// hosts those loaders run on, registered and deregistered (224).
#pragma once

#include <mutex>

#include "runtime/base/String.h"
#include "runtime/config/ShmImage.h"

struct MasterConfig;

class ConfigDatabase {
  public:
    static ConfigDatabase &instance();

    // Opens the pool (10 connections kept, at most 20) for master's data
    // source and builds the raw buffers of the configuration stored there;
    // false with why, the service then not in use.
    bool open(const MasterConfig &master, string &why);
    bool inUse() const;
    // The raw buffers; false when the configuration lives in no database.
    bool rawBuffers(ShmImage::Buffers &out) const;
    // host registered by this machine (by), or taken out of the list.
    bool registerHost(const string &host, const string &by, string &why);
    bool deregisterHost(const string &host, string &why);

  private:
    mutable std::mutex lock_;
    bool inUse_ = false;
    ShmImage::Buffers raw_;
};
