// An interactive job's launcher as the job-queue daemon's notices reach
// it: a listener on threads of the test (the job's API port) that records
// every notice (29) as "notice <job id> <step id>" and answers 1, or, when
// refusing, records "refused <step id>" and drops the connection without
// an answer. A launcher that is shut is no listener at all.
#pragma once

#include <memory>
#include <string>

#include "testing/ManagerStandin.h"

namespace standin {

class ApiListener {
  public:
    enum Mode { Answer, Refuse };
    ApiListener(const std::string &address, int port, Mode mode, const std::string &eventsPath);

    bool listening() const { return listener_ && listener_->listening(); }

  private:
    std::unique_ptr<BackgroundListener> listener_;
};

}  // namespace standin
