// The administrators' mail when the multicluster's SSL environment cannot
// be set up on this machine.
#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/Socket.h"
#include "runtime/process/ZqNetProcess.h"
#include "schedd/LmDaemon.h"

namespace {
// clang-format off
constexpr const char *kText = "Tarvex is unable to initialize the SSL security environment on machine %s.\nMulticluster processing will be disabled on the machine.\n\n";
// clang-format on
}  // namespace

// Sent by the mail program while the caller waits: the caller holds no lock.
void LmDaemon::sendSslFailureMail() {
    dprintfx(D::MULTICLUSTER, "Reporting SSL initialization failure to administrators.\n");
    LocalMailer mail;
    mail.initialize(administratorList(), string(),
                    string(Catalog::text(20, 32, "Tarvex Problem\n")));
    mail.append_line(Catalog::format(54, 8, kText), Socket::localHostName().c_str());
    ZqNetProcess::tailLogIntoMail(mail);
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", programName());
}
