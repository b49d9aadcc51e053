// The scale-across buffers of a start order: a buffer holding a job's
// fields is applied to the order's job; one that holds none is refused
// with the line that says so.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Job.h"
#include "runtime/stream/ZqStream.h"
#include "startd/commands/StartOrders.h"
#include "testing/LogCapture.h"

namespace {
constexpr const char *kLabel = "StartOrderBuffersTest";

// A record holding the job's wire form, as the job-queue daemon sends it.
std::vector<char> jobRecord(Job &job) {
    auto out = NetRecordStream::overMemory();
    out->encode();
    out->routeContext = 0x24000003;
    Element *element = &job;
    EXPECT_TRUE(out->route(element) && out->endofrecord(1));
    return out->buffer();
}

// Decodes one buffer field into an order for a job named "before".
int decodeBuffer(std::vector<char> buffer, std::string &nameAfter) {
    StartdJobStartOrder order(0);
    Job *job = Job::createNew(kLabel);
    job->setName(string("before"));
    order.setJob(job);
    job->rel_ref(kLabel);
    auto out = NetRecordStream::overMemory();
    out->encode();
    EXPECT_TRUE(out->routeBytes(buffer) && out->endofrecord(1));
    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    EXPECT_TRUE(in->skiprecord());
    const int answer = order.decode(JSO_SPEC_JOB_MAP, *in);
    nameAfter = order.job()->name().c_str();
    return answer;
}

TEST(StartOrderBuffers, AJobMapIsAppliedToTheOrdersJobAndAnythingElseIsRefused) {
    Job *sent = Job::createNew(kLabel);
    sent->setName(string("from the other cluster"));
    const std::vector<char> fields = jobRecord(*sent);
    sent->rel_ref(kLabel);
    struct Case {
        const char *name;
        std::vector<char> buffer;
        int answer;
        const char *jobName;
        const char *line;
    } cases[] = {
        {"a job's fields", fields, 1, "from the other cluster", "Applying JSO_SPEC_JOB_MAP buffer"},
        {"no job", std::vector<char>(12, '\x7f'), 0, "before",
         "Cannot apply JSO_SPEC_JOB_MAP buffer"},
        {"empty", {}, 0, "before", "Cannot apply "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(0x800000001ULL);
        std::string name;
        EXPECT_EQ(decodeBuffer(c.buffer, name), c.answer);
        EXPECT_EQ(name, c.jobName);
        bool logged = false;
        for (const std::string &line : log.lines())
            logged = logged || line.find(c.line) != std::string::npos;
        EXPECT_TRUE(logged) << c.line;
    }
}
}  // namespace
