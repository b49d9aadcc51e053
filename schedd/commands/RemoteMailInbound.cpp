/*
 * Receives mail as five texts and either delivers it to a local user or passes it on to another
 * cluster. Both commands share one reader and differ in the callbacks they give it for logging.
 * Each acknowledges right after reading and only then decides what to do, so the sender does not
 * learn whether the mail was delivered, relayed or dropped. Delivery goes through the daemon
 * object, relaying through a newly queued outbound transaction.
 */
#include "schedd/commands/RemoteMailInbound.h"

#include <pwd.h>

#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/RemoteMailer.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr const char *kMailLabel = "RemoteMailInboundTransaction";
constexpr const char *kForwardLabel = "virtual void ForwardMailInboundTransaction::do_command()";

// Reads the five texts in their order; a text that cannot be read is
// logged by failed(name) and the next one is tried.
template <class Failed, class Received>
RemoteMailTexts readTexts(ZqStream &stream, Failed failed, Received received) {
    RemoteMailTexts t;
    struct Field {
        const char *name;
        string *value;
    } fields[] = {{"cluster", &t.cluster},
                  {"user", &t.user},
                  {"submitHost", &t.submitHost},
                  {"subject", &t.subject},
                  {"message", &t.message}};
    stream.decode();
    // The order of the table is the order on the wire, so an entry cannot be moved without
    // changing the sender too. The caller gets no overall result: failed() is the only sign that a
    // text is missing.
    for (const Field &f : fields) {
        if (stream.route(*f.value))
            received(f.name, *f.value);
        else
            failed(f.name);
    }
    return t;
}

// Whether name is a user of this machine: mail from another cluster goes
// to nobody else.
bool userHere(const string &name) {
    if (name.empty()) return false;
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r returns 0 with found left null when the name has no entry, so both tests are
    // needed. A lookup error counts as no such user. The strings of pw live in buf, which is why
    // nothing but the yes or no leaves this function.
    return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
}
}  // namespace

void RemoteMailInboundTransaction::do_command() {
    dprintfx(D::MULTICLUSTER, "(VARNOK) %s: Receiving RemoteMailCmd.\n", kMailLabel);
    RemoteMailTexts t = readTexts(
        *stream_,
        [](const char *name) {
            dprintfx(D::MULTICLUSTER, "(VARNOK) %s: Error routing %s.\n", kMailLabel, name);
        },
        [](const char *name, const string &value) {
            dprintfx(D::MULTICLUSTER, "(VARNOK) %s: Received %s %s.\n", kMailLabel, name,
                     value.c_str());
        });
    // A failed acknowledgement is logged and the mail is still handled.
    if (!send_ack(1))
        dprintfx(D::MULTICLUSTER,
                 "(VARNOK) %s: Error sending ack to remote inbound Schedd.\n", kMailLabel);
    if (!userHere(t.user)) {
        dprintfx(D::ALWAYS, "(VARNOK) %s: No user %s on this machine: the mail is dropped.\n",
                 kMailLabel, t.user.c_str());
        return;
    }
    if (LmDaemon *daemon = LmDaemon::theLmDaemon)
        daemon->sendRemoteMail(t.user, t.submitHost, t.subject, t.message, nullptr);
}

void ForwardMailInboundTransaction::do_command() {
    dprintfx(D::MULTICLUSTER, "%s: Receiving ForwardMailCmd.\n", kForwardLabel);
    RemoteMailTexts t = readTexts(
        *stream_,
        [](const char *name) {
            dprintfx(D::ALWAYS, "%s: Error receiving %s.\n", kForwardLabel, name);
        },
        [](const char *, const string &) {});
    if (!send_ack(1))
        dprintfx(D::ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", kForwardLabel);
    ZqCluster *cluster = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    std::vector<string> daemons;
    string error;
    // The lookup fills daemons, or error when it returns nonzero. With no cluster configured the
    // lookup is skipped and the logged error text is empty.
    if (!cluster || cluster->getRemoteInboundScheddList(t.cluster, daemons, error) != 0) {
        dprintfx(D::MULTICLUSTER, "(VARNOK) %s: %s\n", kForwardLabel, error.c_str());
        return;
    }
    auto *relay = new RemoteMailOutboundTransaction(daemons, t.cluster, t.user, t.submitHost,
                                                    t.subject, t.message);
    dprintfx(D::MULTICLUSTER,
             "(VARNOK) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s "
             "and subject = %s\n",
             t.user.c_str(), t.submitHost.c_str(), t.message.c_str(), t.subject.c_str());
    if (!relay->queue())
        dprintfx(D::ALWAYS, "%s: The mail for %s cannot be queued to %s.\n", kForwardLabel,
                 t.user.c_str(), daemons.front().c_str());
}
