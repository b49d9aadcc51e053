// Pieces shared by the test daemons that the multi-process tests start:
// the events file the tests read and the one-int request they answer.
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"
#include "runtime/stream/ZqStream.h"

// Appends line and a newline to the file "events" in dir; callers on several
// threads may share it (the write is serialised). A failure is ignored: the
// test that reads the file sees the line missing.
void appendEvent(const string &dir, const string &line);

// Decodes a request record holding one int; false if it is truncated.
bool readRequestInt(ZqStream &s, int &v);

// A command whose request is one int: a truncated request fails it (status
// 0); otherwise answer(v) gives its status.
class IntRequestIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() final;

  protected:
    virtual int answer(int v) = 0;
};
