// RemoteReturnCmd (136) to the command process waiting for a result: the
// return data record (a reference held while the transaction lives) to
// the process's own port on its host, tried three times.
#pragma once

#include "runtime/process/RemoteReturnOutbound.h"

class ReturnData;

class RemoteReturnDataOutboundTransaction : public RemoteReturnOutboundTransaction {
  public:
    static constexpr int kNumber = 136;
    static constexpr int kLimit = 3;

    RemoteReturnDataOutboundTransaction(ReturnData *data, const string &host);
    ~RemoteReturnDataOutboundTransaction() override;
    void do_command() override;

  protected:
    // The command process's port on its host.
    int queueOn(const string &machine) override;

  private:
    ReturnData *data_;
};
