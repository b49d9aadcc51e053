// The routing transaction of the trimmed send: it admits only the machine
// it names and the nodes assigned to it, only the step it names, and only
// the job fields of its specification vector.
#pragma once

#include <vector>

#include "lib/Vector.h"
#include "runtime/model/Job.h"
#include "runtime/net/TransAction.h"

namespace model_sample {

class TrimmingTransaction : public TransAction {
  public:
    TrimmingTransaction(const char *machine, const char *stepId, std::vector<int> wanted);

    int enableRoute(Element *e) override;
    Vector<int> *specificationVector() override { return &wanted_; }
    void do_command() override {}

  private:
    string machine_;
    string stepId_;
    Vector<int> wanted_{0, 5};
};

// The job fields the trimmed send asks for: everything but the
// credentials and the cluster information.
std::vector<int> trimmedJobFields();

}  // namespace model_sample
