// zqrctl's side of Control (71): the configuration the command acts on,
// the check that the caller is an administrator (a courtesy: each master
// decides on the user the connection proves), and the transaction to one
// machine's master, through the master's Unix socket on this machine and
// over TCP (with this machine's authentication material) to the others.
#pragma once

#include <string>

#include "commands/zqrctl/ControlKeywords.h"

class ZqCluster;

class ControlCommand {
  public:
    // Reads the configuration; throws a ZqError* when there is none.
    explicit ControlCommand(const std::string &name);

    // 0; -1 no configuration; -2 no administrator list; -3 the caller is
    // not an administrator.
    int verifyConfig();
    // Sends parms to the master on host: nonzero when sent, and status
    // then holds the master's verdict (0 done, -3 the sender is not
    // permitted, -1 no answer).
    int sendTransaction(const CtlParms &parms, const std::string &host);

    ZqCluster *cluster() const { return cluster_; }
    const std::string &masterPath() const { return masterPath_; }
    // This machine's name.
    const std::string &localHost() const { return localHost_; }

    int status = 0;

  private:
    // This machine by its name or one its stanza answers to: its master is
    // reached through the Unix socket, which proves the calling user.
    bool isThisMachine(const std::string &host) const;

    std::string name_;
    ZqCluster *cluster_ = nullptr;
    std::string masterPath_;
    std::string localHost_;
    bool authInstalled_ = false;
};
