// The payloads of the hierarchical communique: their fields and failed
// destinations survive the wire, a daemon's factory makes its own class,
// and the tree's error codes have texts.
#include <gtest/gtest.h>

#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"

namespace {
// Writes e as an element into a memory record and reads it back.
Element *roundTrip(Element *e) {
    auto out = NetRecordStream::overMemory();
    out->encode();
    EXPECT_TRUE(out->route(e));
    EXPECT_TRUE(out->endofrecord(1));
    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    EXPECT_TRUE(in->skiprecord());
    Element *back = nullptr;
    EXPECT_TRUE(Element::route_decode(*in, back));
    return back;
}

class DaemonJobCmd : public HierJobCmd {
  public:
    static HierJobCmd *make() { return new DaemonJobCmd; }
};

TEST(HierarchicalData, AJobCommandTravelsWithItsFieldsAndFailedDestinations) {
    auto *cmd = new HierJobCmd;
    cmd->stepId = "host.12.0";
    cmd->command = 56;
    cmd->dispatchTime = 0x123456789LL;
    cmd->preempt = 1;
    cmd->value = 9;
    cmd->valuePresent = 1;
    cmd->failedNodes = new Vector<string>(0, 5);
    cmd->failedNodes->insert(string("down1"));
    cmd->addErrorMachine("m1", HIC_CANNOT_CONNECT);
    cmd->addErrorMachine("m2", HIC_NO_DATA);
    cmd->addErrorMachine("m1", HIC_DELIVERY_FAILED);  // a second failure of m1 adds its bit
    HierJobCmd::_allocFcn = DaemonJobCmd::make;
    Element *back = roundTrip(cmd);
    HierJobCmd::_allocFcn = nullptr;
    auto *got = dynamic_cast<DaemonJobCmd *>(back);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->stepId, "host.12.0");
    EXPECT_EQ(got->command, 56);
    EXPECT_EQ(got->dispatchTime, 0x123456789LL);
    EXPECT_EQ(got->preempt, 1);
    EXPECT_EQ(got->value, 9);
    EXPECT_EQ(got->valuePresent, 1);
    ASSERT_NE(got->failedNodes, nullptr);
    ASSERT_EQ(got->failedNodes->size(), 1);
    EXPECT_EQ((*got->failedNodes)[0], "down1");
    ASSERT_EQ(got->errorMachineCount(), 2);
    string name;
    int code = 0;
    ASSERT_TRUE(got->getErrorMachine(0, name, code));
    EXPECT_EQ(name, "m1");
    EXPECT_EQ(code, HIC_CANNOT_CONNECT | HIC_DELIVERY_FAILED);
    ASSERT_TRUE(got->getErrorMachine(1, name, code));
    EXPECT_EQ(name, "m2");
    EXPECT_EQ(code, HIC_NO_DATA);
    EXPECT_FALSE(got->getErrorMachine(2, name, code));
    EXPECT_FALSE(got->getErrorMachine(-1, name, code));
    cmd->deallocate();
    back->deallocate();
}

TEST(HierarchicalData, MasterPortAndStartOrderTravel) {
    auto *port = new HierMasterPort;
    port->stepId = "h.1.0";
    port->masterPort = 4711;
    port->masterHost = "master";
    Element *back = roundTrip(port);
    auto *gotPort = dynamic_cast<HierMasterPort *>(back);
    ASSERT_NE(gotPort, nullptr);
    EXPECT_EQ(gotPort->masterPort, 4711);
    EXPECT_EQ(gotPort->masterHost, "master");
    EXPECT_EQ(gotPort->type_name(), std::string("HierMasterPort"));
    port->deallocate();
    back->deallocate();

    auto *order = new JobStartOrder;
    order->stepId = "h.2.0";
    Job *job = Job::createJob();
    job->setNumber(2);
    order->setJob(job);
    back = roundTrip(order);
    auto *gotOrder = dynamic_cast<JobStartOrder *>(back);
    ASSERT_NE(gotOrder, nullptr);
    EXPECT_EQ(gotOrder->stepId, "h.2.0");
    ASSERT_NE(gotOrder->job(), nullptr);
    EXPECT_EQ(gotOrder->job()->number(), 2);
    EXPECT_EQ(gotOrder->job()->refCount(), 1);  // the order holds the one reference
    order->deallocate();
    back->deallocate();
}

TEST(HierarchicalData, ErrorTextsAndTheDefaultDeliveryReleasesTheSemaphore) {
    string text;
    EXPECT_EQ(HierarchicalData::hicErrorString(0, text), "no error");
    EXPECT_EQ(HierarchicalData::hicErrorString(HIC_CANNOT_CONNECT, text),
              "cannot reach the node");
    EXPECT_EQ(HierarchicalData::hicErrorString(HIC_NO_DATA | 0x100, text),
              "the node has no data for the step, error 0x100");
    HierMasterPort payload;
    payload.get_ref("test");
    HierarchicalCommunique c(2, 4, 1);
    Semaphore done(0, 0);
    int completion = 0;
    EXPECT_EQ(payload.deliver(&done, completion, c), 1);
    done.p();  // released by deliver, so this does not block
}

// A payload whose form depends on the peer's protocol version.
class VersionedPort : public HierMasterPort {
  public:
    int encode(ZqStream &s) override {
        ++encodes;
        masterPort = peerProtocolVersion();
        return HierMasterPort::encode(s);
    }
    int encodes = 0;
};

// The payload is encoded once for all the children of one protocol version
// (and routing state), and for each version in its own form.
TEST(HierarchicalData, ACommuniquesPayloadIsEncodedOncePerPeerVersion) {
    auto *payload = new VersionedPort;
    HierarchicalCommunique c(2, 4, 1);
    c.data(payload);
    auto s = NetRecordStream::overMemory();
    s->encode();
    auto encodingFor = [&](int version) {
        PeerScope peer(nullptr, version);
        return c.payloadFor(*s);
    };
    const CaptureStream *v210 = encodingFor(210);
    ASSERT_NE(v210, nullptr);
    EXPECT_EQ(encodingFor(210), v210);
    const CaptureStream *v139 = encodingFor(139);
    ASSERT_NE(v139, nullptr);
    EXPECT_NE(v139, v210);
    EXPECT_NE(v139->bytes(), v210->bytes());
    EXPECT_EQ(encodingFor(139), v139);
    EXPECT_EQ(payload->encodes, 2);
    s->routeContext = RouteContext::HISTORY;
    EXPECT_NE(encodingFor(210), v210);
    EXPECT_EQ(payload->encodes, 3);

    // What a child reads is the payload as encoded for its version.
    auto out = NetRecordStream::overMemory();
    out->encode();
    ASSERT_TRUE(out->putEncoded(*v139) && out->endofrecord(1));
    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    ASSERT_TRUE(in->skiprecord());
    Element *back = nullptr;
    ASSERT_TRUE(Element::route_decode(*in, back));
    auto *port = dynamic_cast<HierMasterPort *>(back);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->masterPort, 139);
    back->deallocate();
}
}  // namespace
