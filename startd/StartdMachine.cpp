#include "startd/StartdMachine.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/Types.h"
#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/stream/ZqStream.h"
#include "startd/Startd.h"

thread_local bool StartdMachine::reporting_ = false;

namespace {
// The fields of the machine report, after the name.
constexpr ZQ_Specification kReported[] = {ZQ_MachineCpus, ZQ_MachineArchitecture,
                                          ZQ_MachineOpsys, ZQ_MachineStartdConfigtime,
                                          ZQ_MachineStartdRunning, ZQ_MachineAvailableCpus,
                                          ZQ_MachineMcms, ZQ_MachineSmtState, ZQ_MachinePCores};
// The standard report set, in the order it is marked.
constexpr int kStandardReportSet[] = {25006, 25012, 25014, 25120, 25029, 25031, 25041, 25035,
                                      25037, 25054, 25118, 25116, 25117, 25119, 25083, 25090,
                                      25149, 25086, 25074, 25087, 25091, 25034, 25003, 25132,
                                      25136, 25150, 25157, 25156, 25164, 25155, 25163};
}  // namespace

void StartdMachine::setChangebits() {
    resetChangebits();
    for (int code : kStandardReportSet) setChangebit(code);
    const string &group = machine_group();
    if (group.empty() || group.c_str()[0] == '+') setChangebit(ZQ_MachineFeatures);
}

void StartdMachine::displayChangebits() const {
    string text;
    for (int code : changedFields().codes()) {
        const char *name = specification_name(code);
        text += std::strcmp(name, "UNKNOWN") == 0 ? string::format("%d", code) : string(name);
        text += " ";
    }
    dprintfx(3, "%s\n", text.c_str());
}

void StartdMachine::measure(int configTime) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname u {};
    const bool named = uname(&u) == 0;
    static const char *const label = "void StartdMachine::measure(int)";
    lock(label);
    if (!refreshCpus() && cpus > 0) set_cpus(static_cast<int>(cpus));
    if (named) {
        set_architecture(string(u.machine));
        set_opsys(string(u.sysname));
    }
    set_startd_configtime(configTime);
    set_startd_running(1);
    unlock(label);
}

int StartdMachine::routeStartdInfo(ZqStream &s) {
    static const char *const label = "int StartdMachine::routeStartdInfo(ZqStream&)";
    // The report is a copy: no lock is held while the peer reads it.
    StartdMachine report(name());
    lock(label);
    refreshCpus();
    report.set_cpus(get_cpus());
    report.set_architecture(architecture());
    report.set_opsys(opsys());
    report.set_startd_configtime(startd_configtime());
    report.set_startd_running(startd_running());
    report.cpuInventory().copyFrom(cpuInventory());
    unlock(label);
    // The machine's group instance by its name, with the machine's values
    // as they stand.
    ZqMachineGroupInstance instance;
    if (Startd *d = Startd::theStartd) d->copyMachineGroupInstance(instance);
    instance.level = Startd::kRelease;
    instance.cpus = report.get_cpus();
    struct sysinfo si {};
    if (sysinfo(&si) == 0)
        instance.realMemory =
            static_cast<int64_t>(si.totalram) * static_cast<int64_t>(si.mem_unit) / (1024 * 1024);
    instance.architecture = report.architecture();
    instance.opsys = report.opsys();
    if (!s.route(static_cast<Element *>(&instance))) {
        dprintfx(D::ALWAYS,
                 "SEND_CONTEXT: Failed to buffer ZqMachineGroupInstance portion of machine "
                 "context.\n");
        return 0;
    }
    reporting_ = true;
    const int routed = s.route(static_cast<Element *>(&report));
    reporting_ = false;
    if (!routed) dprintfx(D::ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
    return routed;
}

int StartdMachine::encode(ZqStream &s) {
    if (!reporting_) return ZqMachine::encode(s);
    if (!route_variable(s, ZQ_MachineName)) return 0;
    for (ZQ_Specification code : kReported)
        if (!route_variable(s, code)) return 0;
    return 1;
}

StartdMachine *StartdMachine::local(const char *label) {
    Startd *d = Startd::theStartd;
    ZqMachine *m = d ? Machine::find_machine(d->localMachineName(), 1) : nullptr;
    auto *mine = dynamic_cast<StartdMachine *>(m);
    if (m && !mine) m->rel_ref(label);
    return mine;
}

void StartdMachine::lock(const char *label) {
    dprintfx(D::LOCKS, "%s: Attempting to lock Machine %s for write, value = %d\n", label,
             name().c_str(), lock_.value());
    lock_.p();
    dprintfx(D::LOCKS, "%s : Got Machine write lock, value = %d\n", label, lock_.value());
}

void StartdMachine::unlock(const char *label) {
    dprintfx(D::LOCKS, "%s: Releasing lock on Machine %s , value = %d\n", label, name().c_str(),
             lock_.value());
    lock_.v();
}

void StartdMachine::timeStamp(int t) {
    static const char *const label = "void StartdMachine::timeStamp(int)";
    lock(label);
    set_startd_enteredstate(t);
    unlock(label);
}

void StartdMachine::setCurrentRunpolicy(std::unique_ptr<ZqRunpolicy> policy) {
    previous_ = std::move(runPolicy_);
    runPolicy_ = std::move(policy);
    dprintfx(0x100000, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             "void StartdMachine::setCurrentRunpolicy(ZqRunpolicy*)", runPolicy_->maxStarters,
             runPolicy_->startersInUse);
}
