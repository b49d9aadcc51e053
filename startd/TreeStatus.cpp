// A step's place in a tree of execution daemons as its status sees it:
// the collection state kept in record 27 of the status file, closed when
// it is sent. The statuses of other machines are not gathered here.
#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "startd/StartdStep.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;
}

bool StartdStep::inTree() const {
    return !(hierParent_.empty() || (hierLevel_ == 0 && hierChildren_ <= 0));
}

void StartdStep::resetHierarchicalStatus() {
    hierReportCount_ = -1;
    hierStatusTime_ = 0;
    hierVerify_ = 0;
    hierState_ = Status::STATUS_UNSET;
    hierOrderedState_ = Status::STATUS_UNSET;
    if (statusFile_ && statusFile_->saveInt(REC_HIER_STATE, hierState_) == StatusFile::IO_ERROR)
        dprintfx(D::ALWAYS, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n",
                 "void StartdStep::resetHierarchicalStatus()", id().c_str());
}

int StartdStep::reCollectHierStatus() {
    if (hierState_ == Status::STATUS_UNSET) {
        dprintfx(kJobFlow, "%s: No need to recollect status from children.\n", id().c_str());
        return 0;
    }
    // The collection a previous daemon had open is closed; this machine's
    // status is reported as it is now.
    dprintfx(kJobFlow, "%s: The status of the children is not collected again.\n", id().c_str());
    resetHierarchicalStatus();
    return 0;
}

void StartdStep::sendHierarchicalStatus(int force) {
    if (hierState_ == Status::STATUS_UNSET) {
        dprintfx(kJobFlow, "H_STATUS_SEND: Step %s NO Status is collected.\n", id().c_str());
        return;
    }
    resetHierarchicalStatus();
    if (force) processStatusAlways();
}
