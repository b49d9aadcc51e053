#include "testing/CmNegotiator.h"

#include <ctime>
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

// The step on the machine: the machine list, and every instance of the
// master task (one made when there is none) on that machine.
void assign(Step &step, const std::string &name) {
    ZqMachine *machine = Machine::add_machine(string(name.c_str()));
    if (!step.machineStatus(machine)) {
        Step::MachineStatusList::cursor_t at = nullptr;
        step.machineList().insert_last(machine, at);
    }
    Task *master = step.masterTask();
    if (!master) return;
    if (!master->instances.first()) master->instances.append(new TaskInstance);
    UiList<TaskInstance>::cursor_t at = nullptr;
    while (TaskInstance *instance = master->instances.next(at))
        if (!instance->machine()) instance->setMachine(machine);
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

void Negotiator::jobArrived(Job &job) { takeSteps(job, false); }

void Negotiator::relearnSoon() { std::thread(&Negotiator::relearn, this).detach(); }

void Negotiator::relearn() {
    int error = 0;
    auto c = connectFrom(shape_.address.c_str(), shape_.scheddAddress.c_str(), shape_.scheddPort,
                         &error);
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
            takeSteps(*job, true);
            ++jobs;
            e->deallocate();
        }
    }
    // The daemon holds its reports from SendAllJobs on: they are released
    // whether or not the list came whole, on a connection of its own when
    // this one broke.
    if (!whole) c = connectFrom(shape_.address.c_str(), shape_.scheddAddress.c_str(),
                                shape_.scheddPort, &error);
    int released = 0;
    const bool enabled = c && (c->encode(), true) &&
                         sendRequest(*c, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kEnableNegotiatorQueue) &&
                         (c->decode(), c->skiprecord()) && c->route(released);
    record(shape_.events, "queue learnt: " + std::to_string(jobs) + " jobs" +
                              (whole ? "" : " (list cut short)") + ", reports " +
                              (enabled && released == 1 ? "released" : "not released"));
}

void Negotiator::takeSteps(Job &job, bool idleOnly) {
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
        assign(*step, shape_.machine);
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
    int error = 0;
    auto c = connectFrom(shape_.address.c_str(), shape_.scheddAddress.c_str(), shape_.scheddPort,
                         &error);
    if (!c) return kNoAnswer;
    step.setDispatchTime(static_cast<int64_t>(time(nullptr)));
    string id = step.id();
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
