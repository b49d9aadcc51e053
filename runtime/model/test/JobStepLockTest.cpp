// A job written while another thread changes one of its steps under the
// step lock (as the status machine does): every step is written under its
// shared lock, so each copy read back holds one whole state of the step
// (the fields changed together arrive together) in both forms. The step's
// text field is replaced with texts of two lengths, so that without the
// lock the sanitizer build also sees the writer reading freed text.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/model/test/ModelTestSupport.h"

namespace {
using model_test::decodeRecord;
using model_test::encodeRecord;

string trackerFor(int n) {
    // Two lengths, both past the inline buffer.
    return string::format("/usr/local/bin/step-tracker-%d%s", n, n % 2 ? "-with-a-longer-tail" : "");
}

// Whether the copy's step holds one whole state of the changing step.
bool whole(Job &copy) {
    JobStep::Cursor cursor = nullptr;
    Step *step = copy.getFirstJobStep(cursor);
    return step && step->tracker() == trackerFor(step->runCount());
}

TEST(JobStepLock, AStepChangedUnderItsLockIsWrittenWhole) {
    Job *job = Job::createJob();
    job->get_ref("test");
    job->setId(string("shost.1"));
    auto *step = new Step;
    step->setId(string("shost.1.0"));
    step->setTracker(trackerFor(0));
    job->addStep(step);

    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int n = 1; !stop.load(); ++n) {
            Step::lockStep(step, nullptr);
            step->setRunCount(n);
            step->setTracker(trackerFor(n));
            Step::unlockStep(step, nullptr);
        }
    });
    int torn = 0, read = 0;
    for (int i = 0; i < 2000; ++i) {
        Element *tagged = nullptr;
        std::vector<char> bytes = encodeRecord([&](ZqStream &s) { return job->route(s); });
        if (decodeRecord(bytes, [&](ZqStream &s) { return Element::route_decode(s, tagged); })) {
            ++read;
            if (!whole(*static_cast<Job *>(tagged))) ++torn;
        }
        if (tagged) tagged->deallocate();

        Job *untagged = Job::createJob();
        untagged->get_ref("test");
        bytes = encodeRecord([&](ZqStream &s) { return job->routeFastPath(s); });
        if (decodeRecord(bytes, [&](ZqStream &s) { return untagged->routeFastPath(s); })) {
            ++read;
            if (!whole(*untagged)) ++torn;
        }
        untagged->rel_ref("test");
    }
    stop = true;
    changer.join();
    EXPECT_EQ(read, 4000);
    EXPECT_EQ(torn, 0);
    job->rel_ref("test");
}
}  // namespace
