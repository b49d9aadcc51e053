// Accounting and the history files: the accounting bits follow ACCT at
// every reading of the configuration and the master's switches in
// between; the file objects exist while their kind of accounting is on.
#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/model/Step.h"
#include "runtime/net/SemaphoreConfig.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr const char *kFollow = "void LmDaemon::historyFilesFollowConfiguration()";
}

bool LmDaemon::accountingOn(unsigned bit) { return (accountingFlags_.load() & bit) != 0; }

void LmDaemon::accountingOff(unsigned bit) { accountingFlags_.fetch_and(~bit); }

void LmDaemon::accountingSwitch(unsigned bit, bool on) {
    if (on) {
        accountingFlags_.fetch_or(bit);
        // The file of a kind that was off since the start comes now.
        historyFilesFollowConfiguration();
    } else {
        accountingFlags_.fetch_and(~bit);
    }
}

bool LmDaemon::jobAccountingOn() { return accountingOn(kJobAccounting); }

string LmDaemon::administratorList() {
    string recipients;
    ConfigReadScope config("LmDaemon: administrators' mail");
    if (ZqConfig::current() && ZqConfig::this_cluster)
        for (const string &name : ZqConfig::this_cluster->administrators()) {
            if (!recipients.empty()) recipients += " ";
            recipients += name;
        }
    return recipients;
}

void LmDaemon::mailAdministrators(const string &subject, const string &body) {
    LocalMailer mail;
    mail.initialize(administratorList(), string(), subject);
    mail.append(body);
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", myName());
}

std::shared_ptr<JobHistoryFile> LmDaemon::jobHistoryFile() {
    std::lock_guard<std::mutex> hold(historyFilesLock_);
    return jobHistory_;
}

std::shared_ptr<ReservationHistoryFile> LmDaemon::reservationHistoryFile() {
    std::lock_guard<std::mutex> hold(historyFilesLock_);
    return reservationHistory_;
}

// Called on every reading of the configuration (with the bits just taken
// from ACCT) and when a switch turns a kind on. A file object that goes is
// taken out under its lock, so a transfer or an append in progress ends
// first.
void LmDaemon::historyFilesFollowConfiguration() {
    const string jobPath = clusterText(Kw::HISTORY), resPath = clusterText(Kw::RESERVATION_HISTORY);
    std::shared_ptr<HistoryFile> gone[2];
    {
        std::lock_guard<std::mutex> hold(historyFilesLock_);
        const bool jobs = accountingOn(kJobAccounting) && !jobPath.empty();
        const bool res = accountingOn(kReservationAccounting) && !resPath.empty();
        if (jobHistory_ && (!jobs || !(jobHistory_->path() == jobPath))) gone[0] = std::move(jobHistory_);
        if (reservationHistory_ && (!res || !(reservationHistory_->path() == resPath)))
            gone[1] = std::move(reservationHistory_);
        if (jobs && !jobHistory_) jobHistory_ = std::make_shared<JobHistoryFile>(*this, jobPath);
        if (res && !reservationHistory_)
            reservationHistory_ = std::make_shared<ReservationHistoryFile>(*this, resPath);
    }
    for (auto &file : gone) {
        if (!file) continue;
        file->lockForSetup(kFollow);
        file->close();
        file->unlockForSetup(kFollow);
    }
}

void LmDaemon::readAccountingFlags() {
    const unsigned acct = static_cast<unsigned>(clusterInt(Kw::ACCT, 0));
    accountingFlags_.store(acct & (kJobAccounting | kReservationAccounting));
    historyFilesFollowConfiguration();
}

void LmDaemon::appendJobHistory(Step *step) {
    std::shared_ptr<JobHistoryFile> file = jobHistoryFile();
    if (!file) {
        dprintfx(D::ALWAYS, "%s: No job history file is configured; %s is not recorded.\n",
                 myName(), step->id().c_str());
        return;
    }
    file->append(step);
}
