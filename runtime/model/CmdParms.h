// The parameter records that travel with commands: CmdParms (the base of
// every command's parameters), RemoteCmdParms (what a command for another
// cluster carries), CkptParms (a checkpoint order) and CkptUpdateData (a
// checkpoint's progress).
#pragma once

#include <memory>

#include "lib/Vector.h"
#include "runtime/model/Context.h"

class RemoteCmdParms : public Context {
  public:
    RemoteCmdParms() = default;
    ~RemoteCmdParms() override = default;

    string originCluster;
    string targetCluster;
    string thirdText;
    string OrigHostName;  // host of the command process
    string fifthText;
    string originInboundHost;
    string targetInboundHost;
    string eighthText;
    int SocketPort = -1;  // port of the command process
    int queryKind = -1;
    string targetHost;
};

class CmdParms : public Context {
  public:
    explicit CmdParms(int type = 0) : commandType(type) {}
    ~CmdParms() override = default;

    int commandType;
    int transactionCode = 0;
    string userName;
    int userId = -1;
    std::unique_ptr<RemoteCmdParms> remote;  // owned, null unless relayed
    Vector<unsigned int> securityData;
};

class CkptParms : public CmdParms {
  public:
    explicit CkptParms(int type = 0) : CmdParms(type) {}
    ~CkptParms() override = default;

    int sub_type() const override { return ZQ_TYPE_CKPT_PARMS; }

    string stepId;
    string requesterHost;
    int requesterPort = -1;  // -1: nobody waits
    int secondPermission = 0;
    int kind = 1;  // 1 checkpoint, 2 and cancel, 3 and hold, 5 and flush, 6 abort
    int waitFlag = 1;
};

class CkptUpdateData : public Context {
  public:
    CkptUpdateData() = default;
    ~CkptUpdateData() override = default;

    int sub_type() const override { return ZQ_TYPE_CKPT_UPDATE_DATA; }

    string stepId;
    int event = 1;  // 0 request, 1 start, 2 failed end, 3 completed end, 4 start failure
    int startTime = 0;
    int endTime = 0;
    int returnCode = 0;
    string messageText;
    int answer = 0;
    std::unique_ptr<RemoteCmdParms> remote;  // owned
};
