/*
 * Builds and sends what an execution daemon would send the region manager, and makes the handlers
 * that take what the region manager sends out. The adapter report is built as a machine element
 * and routed over the caller's stream, while datagrams go out through a socket made for each one.
 * The handlers are closures called with a connection and an order number; they write what they
 * read to the events file, where a test can look for it. Order numbers a handler does not know are
 * read to their end and not answered.
 */
#include "testing/HeartbeatPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "regmgr/HeartbeatStatus.h"
#include "runtime/config/ConfigValue.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/stream/ZqStream.h"

namespace standin {
namespace {
void setText(ZqAdapter &a, Kw keyword, const std::string &text) {
    ConfigValue v(ValueKind::String);
    v.setText(string(text.c_str()));
    a.setValue(keyword, v);
}

// A machine of a status report: its interface states kept.
class ReportedMachine : public ZqMachine {
  public:
    // Takes the value of the kCode field into states and leaves other fields, or a null value, to
    // ZqMachine. The result is 1 when the states could be read from the value, else 0.
    int insert(ZQ_Specification spec, Element *v) override {
        if (spec != AdapterHeartbeatField::kCode || !v) return ZqMachine::insert(spec, v);
        ElementHolder value(v);
        return AdapterHeartbeatField::fromElement(*v, states) ? 1 : 0;
    }
    AdapterHeartbeatField::States states;
};
}  // namespace

bool routeAdapterReport(ZqStream &s, const std::string &machine,
                        const std::vector<InterfaceShape> &interfaces) {
    auto owned = std::make_unique<ZqMachine>(string(machine.c_str()));
    ZqMachine &m = *owned;
    for (const InterfaceShape &i : interfaces) {
        auto *a = new ZqAdapter(ConfigType::ADAPTER, string(i.name.c_str()));
        setText(*a, Kw::INTERFACE_NAME, i.name);
        setText(*a, Kw::INTERFACE_ADDRESS, i.address);
        setText(*a, Kw::INTERFACE_NETMASK, i.netmask);
        m.adapters().append(a);
    }
    // route gets a plain Element pointer; owned keeps the machine and frees it on return.
    Element *e = owned.get();
    return s.route(e) != 0;
}

bool sendDatagram(const std::string &fromAddress, int port, const std::string &bytes) {
    return sendDatagramTo(fromAddress, "127.0.0.1", port, bytes);
}

bool sendDatagramTo(const std::string &fromAddress, const std::string &toAddress, int port,
                    const std::string &bytes) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, fromAddress.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, toAddress.c_str(), &to.sin_addr);
    // The bind sets the source address the receiver sees; from has port 0, so the kernel picks a
    // free port. A send that took fewer bytes than given counts as failed.
    const bool sent =
        bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
            static_cast<ssize_t>(bytes.size());
    close(fd);
    return sent;
}

Answer heartbeatMapAnswer(const std::string &eventsPath,
                          std::function<void(const ReceivedMap &)> taken) {
    return [eventsPath, taken](ConnectionStream &c, int number) {
        if (number != 190) return readToEnd(c);
        c.decode();
        int port = 0, interval = 0, n = 0;
        if (!c.route(port) || !c.route(interval) || !c.route(n)) return false;
        std::string line = "map " + std::to_string(port) + " " + std::to_string(interval) + " " +
                           std::to_string(n);
        ReceivedMap map{port, interval, {}};
        // At most 64 pairs are taken, whatever count was announced: with n = 70 the line still
        // says 70 but lists 64, and the rest is left to readToEnd.
        for (int i = 0; i < n && i < 64; ++i) {
            string a, b;
            if (!c.route(a) || !c.route(b)) return false;
            line += std::string(" ") + a.c_str() + ">" + b.c_str();
            map.pairs.emplace_back(a.c_str(), b.c_str());
        }
        // The event is written and taken is called before the answer goes out, so a sender that
        // has its 0 finds both done.
        record(eventsPath, line);
        if (taken) taken(map);
        return readToEnd(c) && answerInts(c, {0});
    };
}

Answer heartbeatStatusAnswer(const std::string &role, const std::string &eventsPath) {
    return [role, eventsPath](ConnectionStream &c, int number) {
        c.decode();
        if (number == 208) {
            record(eventsPath, "info " + role);
            return readToEnd(c);
        }
        if (number == 189) {
            Element *e = nullptr;
            std::string region;
            if (Element::route_decode(c, e) && e) {
                // An element that is not a region leaves the name empty, and the line then ends in
                // the blank after the role.
                if (auto *r = dynamic_cast<ZqRegion *>(e)) region = r->name().c_str();
                e->deallocate();
            }
            record(eventsPath, "notify " + role + " " + region);
            return readToEnd(c);
        }
        if (number != 206) return readToEnd(c);
        std::vector<char> block;
        // The 1 is sent before the block's contents are decoded, so a block that cannot be decoded
        // is still answered and only yields fewer status lines.
        if (!c.routeBytes(block) || !readToEnd(c) || !answerInts(c, {1})) return false;
        auto s = NetRecordStream::overMemory(block);
        s->decode();
        int count = 0;
        if (!s->skiprecord() || !s->route(count)) return true;
        for (int i = 0; i < count; ++i) {
            string name;
            // A new machine for each entry keeps one machine's states out of the next one's line;
            // routing into it fills states through ReportedMachine::insert.
            auto m = std::make_unique<ReportedMachine>();
            Element *e = m.get();
            if (!s->route(name) || !s->route(e)) break;
            std::string line = "status " + role + " " + name.c_str();
            for (const auto &[address, state] : m->states)
                line += " " + address + "=" + heartbeatStatusName(state);
            record(eventsPath, line);
        }
        return true;
    };
}
}  // namespace standin
