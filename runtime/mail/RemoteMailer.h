// Mail for a user of another cluster of the multicluster. A ClusterMailer
// is a message with the cluster it is for; a RemoteMailer hands it to that
// cluster's job-queue daemons as RemoteMailCmd (139), which deliver it to
// their local user. RemoteMailOutboundTransaction carries the five texts,
// always in the order cluster, user, submitting host, subject, message,
// tried three times on each candidate daemon in turn; when every one
// failed, this cluster's administrators are told (the process's
// sendLocalMailAdmin).
#pragma once

#include <vector>

#include "runtime/mail/Mailer.h"
#include "runtime/process/RemoteReturnOutbound.h"

class ClusterMailer : public Mailer {
  public:
    void setCluster(const string &cluster) { cluster_ = cluster; }

  protected:
    string cluster_;
};

class RemoteMailer : public ClusterMailer {
  public:
    // Queues the mail to the first job-queue daemon of the cluster; -1
    // when the configuration names none (logged).
    int send() override;
};

class RemoteMailOutboundTransaction : public RemoteReturnOutboundTransaction {
  public:
    static constexpr int kNumber = 139;
    static constexpr int kLimit = 3;

    RemoteMailOutboundTransaction(std::vector<string> daemons, const string &cluster,
                                  const string &user, const string &submitHost,
                                  const string &subject, const string &message,
                                  size_t index = 0);
    void do_command() override;

  protected:
    RemoteReturnOutboundTransaction *copyFor(size_t index) override;
    void giveUp() override;

  private:
    string cluster_, user_, submitHost_, subject_, message_;
};
