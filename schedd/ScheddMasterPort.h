// ScheddMasterPort: the port a parallel step's master task listens on, and
// the master's machine, as this daemon sends them down the tree of the
// step's execution daemons. A machine the port could not reach rejects the
// step there (reportFailure).
#pragma once

#include "runtime/model/HierarchicalData.h"

class ScheddMasterPort : public HierMasterPort {
  public:
    // The master-port factory of this daemon (HierMasterPort::_allocFcn).
    static HierMasterPort *allocScheddMasterPort();

    void reportFailure() override;
};
