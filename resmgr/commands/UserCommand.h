// UserCommand: the base of the resource manager's queries. Each reply ends
// with the ending integer, 1 when the user the connection proved is an
// administrator (the security mechanism's administrator group, else the
// cluster's administrator list) and 0 otherwise: never from what the
// request names.
#pragma once

#include <vector>

#include "runtime/net/TransAction.h"

class Element;
class QueryParms;
class Step;
class ZqStream;

class UserCommand : public ZqUserCommand {
  public:
    using ZqUserCommand::ZqUserCommand;
    ~UserCommand() override;

    // The ending integer and the end of the record.
    int send_ending_integer();
    // Whether the proved user is an administrator.
    static bool provedAdministrator();
    // Accepts every step.
    virtual int check_step(Step *) { return 1; }

  protected:
    // The request's parameters, or null (logged by the caller) when they
    // cannot be read or are no query's.
    QueryParms *decodeParms();

    QueryParms *parms_ = nullptr;
};

// The parameters of a query read from the stream (the caller deallocates
// them), or null when they cannot be read or are no query's.
QueryParms *readQueryParms(ZqStream &s);

// True when list holds value (exact comparison).
bool listed(const std::vector<string> &list, const string &value);
