#include "testing/CmNegotiator.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <random>

#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"

namespace standin {
namespace {
constexpr int kJobStart = 3;
constexpr int kSendAllJobs = 25;
constexpr int kEnableNegotiatorQueue = 118;
constexpr int kNoAnswer = -1000;
constexpr int kCompletion = 10, kReject = 11, kVacate = 12;
constexpr const char *kLabel = "negotiator stand-in";
// Threads enough for any machine of a test; more slots share them.
constexpr int kMostSlots = 256;
// The job keys of a cluster: 0 .. 65,535.
constexpr int kJobKeys = 0x10000;

// The step on the machines: its machine list, in their order (the order
// of the tree its start order goes down), and the instances of the master
// task (one made when there is none) on them in turn.
void assign(Step &step, const std::vector<std::string> &names) {
    std::vector<ZqMachine *> machines;
    for (const std::string &name : names) {
        ZqMachine *machine = Machine::add_machine(string(name.c_str()));
        machines.push_back(machine);
        if (!step.machineStatus(machine)) {
            Step::MachineStatusList::cursor_t at = nullptr;
            step.machineList().insert_last(machine, at);
        }
    }
    Task *master = step.masterTask();
    if (!master || machines.empty()) return;
    if (!master->instances.first()) master->instances.append(new TaskInstance);
    UiList<TaskInstance>::cursor_t at = nullptr;
    size_t next = 0;
    while (TaskInstance *instance = master->instances.next(at))
        if (!instance->machine()) instance->setMachine(machines[next++ % machines.size()]);
}

// The job of a step id (<schedd host>.<job number>.<step number>) and the
// job-queue daemon's machine.
std::string jobOf(const std::string &stepId) {
    const size_t dot = stepId.rfind('.');
    return dot == std::string::npos ? stepId : stepId.substr(0, dot);
}
std::string scheddOf(const std::string &stepId) { return jobOf(jobOf(stepId)); }

std::vector<std::string> splitMachines(const std::string &line) {
    std::vector<std::string> names;
    std::istringstream words(line);
    for (std::string name; std::getline(words, name, ',');) {
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty()) names.push_back(name);
    }
    return names;
}
}  // namespace

Negotiator::Negotiator(const NegotiatorShape &shape) : shape_(shape) {
    // Keys are unique across restarts, as the central manager's are: a
    // negotiator started again does not begin where its predecessor did,
    // while the steps it keyed still run.
    nextJobKey_ = static_cast<int>(std::random_device{}() % kJobKeys);
    const int threads = std::max(1, std::min(shape_.maxStarters, kMostSlots));
    for (int i = 0; i < threads; ++i) slots_.emplace_back(&Negotiator::slotLoop, this);
    for (std::thread &t : slots_) t.detach();
    relearnSoon();
}

void Negotiator::jobArrived(Job &job) { takeSteps(job, false, true); }

void Negotiator::relearnSoon() { std::thread(&Negotiator::relearn, this).detach(); }

void Negotiator::relearn() {
    for (const auto &[name, address] : shape_.schedds) relearnFrom(address);
}

void Negotiator::relearnFrom(const std::string &scheddAddress) {
    int error = 0;
    auto c = connectFrom(shape_.address.c_str(), scheddAddress.c_str(), shape_.scheddPort, &error);
    if (!c) return;  // the daemon is not up: its ResetCM comes when it is
    int jobs = 0;
    bool whole = false;
    c->encode();
    if (sendRequest(*c, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kSendAllJobs) &&
        (c->decode(), c->skiprecord())) {
        // Each job is an element; the trailer (int 29, the count) reads as
        // an integer element.
        for (Element *e = nullptr; Element::route_decode(*c, e); e = nullptr) {
            auto *job = dynamic_cast<Job *>(e);
            if (!job) {
                e->deallocate();
                whole = true;
                break;
            }
            takeSteps(*job, true, false);
            ++jobs;
            e->deallocate();
        }
    }
    // The daemon holds its reports from SendAllJobs on: they are released
    // whether or not the list came whole, on a connection of its own when
    // this one broke.
    if (!whole) c = connectFrom(shape_.address.c_str(), scheddAddress.c_str(), shape_.scheddPort,
                                &error);
    int released = 0;
    const bool enabled = c && (c->encode(), true) &&
                         sendRequest(*c, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kEnableNegotiatorQueue) &&
                         (c->decode(), c->skiprecord()) && c->route(released);
    record(shape_.events, "queue learnt: " + std::to_string(jobs) + " jobs" +
                              (whole ? "" : " (list cut short)") + ", reports " +
                              (enabled && released == 1 ? "released" : "not released"));
}

std::vector<std::string> Negotiator::nextPlacement() {
    if (shape_.placement.empty()) return {};
    std::ifstream in(shape_.placement);
    size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
        if (index < placementsRead_) continue;
        ++placementsRead_;
        return splitMachines(line);
    }
    return {};
}

std::vector<std::string> Negotiator::machinesFor(const std::string &jobId, bool arrived) {
    std::lock_guard<std::mutex> guard(lock_);
    auto placed = placed_.find(jobId);
    if (placed == placed_.end() && arrived) placed = placed_.emplace(jobId, nextPlacement()).first;
    if (placed != placed_.end() && !placed->second.empty()) return placed->second;
    if (shape_.machines.empty()) return {};
    return {shape_.machines[nextMachine_++ % shape_.machines.size()]};
}

void Negotiator::takeSteps(Job &job, bool idleOnly, bool arrived) {
    std::vector<Step *> taken;
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job.getFirstJobStep(cursor); step; step = job.getNextJobStep(cursor)) {
        if (idleOnly && step->state() != Step::STATE_IDLE) continue;
        const std::string id = step->id().c_str();
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto held = unanswered_.find(id);
            if (held != unanswered_.end() && step->state() == Step::STATE_IDLE) {
                // The daemon holds it idle: the unanswered start never took.
                held->second->rel_ref(kLabel);
                unanswered_.erase(held);
            } else if (!known_.insert(id).second) {
                continue;
            }
        }
        step->get_ref(kLabel);
        assign(*step, machinesFor(jobOf(id), arrived));
        // As the central manager does, each step gets a job key of its own
        // (the execution daemon runs no two steps of one key at once).
        step->setJobKey(nextJobKey_++ % kJobKeys);
        taken.push_back(step);
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (Step *step : taken) idle_.push_back(step);
    changed_.notify_all();
}

void Negotiator::stepEnded(const std::string &id, int number) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_.erase(id)) {
        auto held = unanswered_.find(id);
        if (held == unanswered_.end()) return;
        // An unanswered start: the daemon sends it back, or it ran.
        if (number == kReject || number == kVacate)
            idle_.push_back(held->second);
        else
            held->second->rel_ref(kLabel);
        unanswered_.erase(held);
        changed_.notify_all();
        return;
    }
    if (number == kReject) ++rejects_[id];
    changed_.notify_all();
}

void Negotiator::slotLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return !idle_.empty(); });
        Step *step = idle_.front();
        idle_.pop_front();
        const std::string id = step->id().c_str();
        running_.insert(id);
        const int rejectsBefore = rejects_[id];
        guard.unlock();
        const int answer = jobStart(*step);
        record(shape_.events, "start " + id + " answer " + std::to_string(answer));
        guard.lock();
        if (answer == kNoAnswer) {
            running_.erase(id);
            unanswered_[id] = step;
            continue;
        }
        if (answer != 1) {
            running_.erase(id);
            step->rel_ref(kLabel);
            continue;
        }
        // The slot stays taken until the daemon reports the step's end.
        changed_.wait(guard, [&] { return !running_.count(id); });
        if (rejects_[id] > rejectsBefore && rejects_[id] <= kRejectRetries) {
            idle_.push_back(step);
            changed_.notify_all();
        } else {
            step->rel_ref(kLabel);
        }
    }
}

int Negotiator::jobStart(Step &step) {
    string id = step.id();
    // The step goes back to the job-queue daemon that holds it.
    const std::string schedd = scheddOf(id.c_str());
    const std::string address = shape_.addressOf ? shape_.addressOf(schedd) : schedd;
    int error = 0;
    auto c = connectFrom(shape_.address.c_str(), address.c_str(), shape_.scheddPort, &error);
    if (!c) return kNoAnswer;
    step.setDispatchTime(static_cast<int64_t>(time(nullptr)));
    Element *element = &step;
    c->encode();
    bool sent = Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD,
                                                            kJobStart),
                                        Machine::kProtocolVersion) &&
                c->route(id) && c->route(element) && c->endofrecord(1);
    int answer = kNoAnswer;
    c->decode();
    if (!sent || !c->skiprecord() || !c->route(answer)) return kNoAnswer;
    return answer;
}

}  // namespace standin
