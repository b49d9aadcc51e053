// Mail to a job's owner wherever the owner's cluster is, and the
// administrators' mail when another cluster cannot be reached.
#include <memory>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/mail/RemoteMailer.h"
#include "runtime/model/ClusterInfo.h"
#include "runtime/model/Job.h"
#include "schedd/LmDaemon.h"
#include "schedd/MailQueue.h"

namespace {
constexpr const char *kLabel =
    "virtual void LmDaemon::sendRemoteMail(string&, string&, string&, string&, string*)";
// The administrators' mail quotes at most this many characters of the original message: of a text
// of 5000 characters the last 905 are cut, while one of exactly 4095 goes out whole.
constexpr int kQuotedChars = 4095;
}  // namespace

// Delivery is local when the name is null or empty, when this daemon has no cluster object, or
// when the name is that of the own cluster. Just a name that passes all these tests gets a remote
// mailer set to that cluster.
std::unique_ptr<Mailer> LmDaemon::mailerFor(const string *clusterName) {
    ZqCluster *here = cluster();
    if (!clusterName || clusterName->empty() || !here || here->isThisMyLocalCluster(*clusterName))
        return std::make_unique<LocalMailer>();
    auto remote = std::make_unique<RemoteMailer>();
    remote->setCluster(*clusterName);
    return remote;
}

// A null job, or one without cluster information, is passed on as a null name and so ends at the
// local mailer.
std::unique_ptr<Mailer> LmDaemon::mailerFor(Job *job) {
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    return mailerFor(info ? &info->submittingCluster : nullptr);
}

void LmDaemon::sendRemoteMail(const string &user, const string &submitHost, const string &subject,
                              const string &message, const string *clusterName) {
    dprintfx(D::MULTICLUSTER,
             "(VARNOK) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n", kLabel,
             user.c_str(), submitHost.c_str(), subject.c_str(), message.c_str());
    std::unique_ptr<Mailer> mail = mailerFor(clusterName);
    mail->initialize(user, submitHost, subject);
    // The text goes through "%s" so that percent signs in it are not read as format directives.
    mail->append_line("%s", message.c_str());
    // Ownership moves to the queue here; mail is empty afterwards and must not be used.
    MailQueue::instance().post(std::move(mail));
}

void LmDaemon::sendLocalMailAdmin(const string &clusterName, const string &, const string &,
                                  const string &text, const string &earlier) {
    string recipients;
    // Each name is followed by a space, so "a" and "b" give "a b ". Without a cluster object the
    // recipients stay empty.
    if (ZqCluster *here = cluster())
        for (const string &admin : here->administrators()) recipients += admin + " ";
    const string subject = string::format(
        Catalog::format(54, 7, "An error occurred while trying to contact cluster %s."),
        clusterName.c_str());
    auto mail = std::make_unique<LocalMailer>();
    mail->initialize(recipients, string(), subject);
    mail->append_line("%s", text.c_str());
    mail->append_line("\nOriginal message:\n");
    const string quoted =
        earlier.length() > kQuotedChars ? earlier.substr(0, kQuotedChars) : earlier;
    mail->append_line("%s", quoted.c_str());
    MailQueue::instance().post(std::move(mail));
}
