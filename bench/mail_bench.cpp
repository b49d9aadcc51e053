// What a step's mail costs its completion: the status machine's notice of
// a completed step that mails (the body built and posted, sent on the
// mail thread; the queue is emptied between batches, outside the timing),
// the same notice with no mail wanted, and a mail program's whole round
// (a shell script that discards the message) per mail.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/mail/LocalMailer.h"
#include "runtime/security/Credential.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/LmStep.h"
#include "schedd/MailQueue.h"
#include "schedd/ScheddModel.h"
#include "schedd/ScheddStep.h"

namespace {
constexpr int kBatch = 500;

struct Notice {
    std::string dir;
    LmJob *job = nullptr;
    ScheddStep *record = nullptr;
    explicit Notice(int setting) {
        installScheddModel();
        char pattern[] = "/tmp/tarvex-mail-XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "/tmp";
        std::ofstream(dir + "/mail.sh") << "#!/bin/sh\ncat > /dev/null\n";
        chmod((dir + "/mail.sh").c_str(), 0755);
        LocalMailer::setMailProgram(string((dir + "/mail.sh").c_str()));
        job = static_cast<LmJob *>(Job::createJob());
        job->get_ref("bench");
        job->setScheddHost("bench.example");
        job->setNumber(1);
        job->setName("bench-job");
        auto *cred = new Credential;
        cred->getCredentials("root");
        job->credential(*cred);
        Step *step = Step::createStep();
        step->setNumber(0);
        job->addStep(step);
        step->state(Step::STATE_COMPLETED);
        step->stepVars().notification = setting;
        step->stepVars().setNotifyUser("ann");
        record = new ScheddStep(static_cast<LmStep *>(step));
        record->get_stepRef("bench");
    }
    ~Notice() {
        MailQueue::instance().flush();
        record->rel_stepRef("bench");
        job->rel_ref("bench");
        LocalMailer::setMailProgram(string());
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

void BM_CompletedStepNotice(benchmark::State &state) {
    const bool mails = state.range(0) != 0;
    Notice n(mails ? 0 : 2);
    int inBatch = 0;
    for (auto _ : state) {
        LmDaemon::notifyUser(n.record, LmDaemon::MAIL_COMPLETION, Step::STATE_COMPLETED);
        if (mails && ++inBatch == kBatch) {
            state.PauseTiming();
            MailQueue::instance().flush();
            inBatch = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// A fixed count: the mail program's rounds between the batches are not
// timed, but they take their time.
BENCHMARK(BM_CompletedStepNotice)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5 * kBatch)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_MailProgramRound(benchmark::State &state) {
    Notice n(0);
    for (auto _ : state) {
        LmDaemon::notifyUser(n.record, LmDaemon::MAIL_COMPLETION, Step::STATE_COMPLETED);
        MailQueue::instance().flush();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MailProgramRound)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
