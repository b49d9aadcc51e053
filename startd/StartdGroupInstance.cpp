// The machine group instance of this daemon's machine: made when the
// configuration is read, named by its machine group and added to it, and
// carried by every machine report.
#include <sys/sysinfo.h>

#include "runtime/model/ZqMachineGroupInstance.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"

namespace {
constexpr const char *kHeld = "Startd machine group instance";
}  // namespace

void Startd::setMachineGroupInstance(const string &group) {
    const string name = localMachineName();
    std::lock_guard<std::mutex> guard(machineGroupInstanceLock_);
    // The instance stays while the machine stays in its group; a move to
    // another group gives the machine a new instance there.
    if (machineGroupInstance_ && !(machineGroupInstanceGroup_ == group)) {
        MachineGroupInstances::of(machineGroupInstanceGroup_)
            .delete_machine_group_instance(machineGroupInstance_->name);
        machineGroupInstance_->rel_ref(kHeld);
        machineGroupInstance_ = nullptr;
    }
    ZqMachineGroupInstance *mgi = machineGroupInstance_;
    if (!mgi) {
        MachineGroupInstances &instances = MachineGroupInstances::of(group);
        mgi = new ZqMachineGroupInstance;
        mgi->get_ref(kHeld);
        mgi->name = instances.generate_machine_group_instance_name();
        mgi->add_machine(name);
        instances.add_machine_group_instance(mgi);
        machineGroupInstance_ = mgi;
        machineGroupInstanceGroup_ = group;
    }
    // What the configuration read measured of the machine.
    ZqMachineGroupInstance fields;
    fields.name = mgi->name;
    fields.level = Startd::kRelease;
    if (StartdMachine *local = StartdMachine::local("void Startd::setMachineGroupInstance()")) {
        local->lock("void Startd::setMachineGroupInstance()");
        fields.cpus = local->get_cpus();
        fields.architecture = local->architecture();
        fields.opsys = local->opsys();
        local->unlock("void Startd::setMachineGroupInstance()");
        local->rel_ref("void Startd::setMachineGroupInstance()");
    }
    struct sysinfo si {};
    if (sysinfo(&si) == 0)
        fields.realMemory =
            static_cast<int64_t>(si.totalram) * static_cast<int64_t>(si.mem_unit) / (1024 * 1024);
    mgi->writeLock();
    mgi->copyFields(fields);
    mgi->unlock();
}

bool Startd::copyMachineGroupInstance(ZqMachineGroupInstance &into) {
    std::lock_guard<std::mutex> guard(machineGroupInstanceLock_);
    if (!machineGroupInstance_) return false;
    machineGroupInstance_->readLock();
    into.copyFields(*machineGroupInstance_);
    machineGroupInstance_->unlock();
    return true;
}
