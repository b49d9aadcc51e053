// ReturnData: the result record a waiting command process receives for a
// command or query it sent to another cluster; ModifyReturnData carries
// the lists a modify request answers with.
#pragma once

#include "lib/Vector.h"
#include "runtime/model/Context.h"

class ReturnData : public Context {
  public:
    explicit ReturnData(int rcValue = 1);
    ~ReturnData() override;

    // Its fields in their order, untagged (rc, desthostname, the second
    // text, socketport, cmd, type, flags, timestamp, messages).
    int routeFastPath(ZqStream &s) override;

    // Appends text to the message for the user.
    void messages(const string &text) { messages_ += text; }
    const string &messageText() const { return messages_; }

    int rc;               // result code
    string desthostname;  // host of the command process
    string secondText;
    int socketport = -1;  // port of the command process
    int cmd = -1;         // command code
    int dataType = 0;
    int flags = 0;
    int timestamp;  // when the record was built, seconds since the epoch

  private:
    string messages_;
};

class ModifyReturnData : public ReturnData {
  public:
    explicit ModifyReturnData(int rcValue = 1) : ReturnData(rcValue) {}

    Vector<string> texts;
    Vector<int> numbers;
    Vector<string> moreTexts;
};
