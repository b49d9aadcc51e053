// Mail between the clusters of a multicluster, from a job-queue daemon of
// another configured cluster: RemoteMailCmd (139) mails the user named,
// who must be a user of this machine; ForwardMailCmd (149) relays the mail
// to the job-queue daemons of the cluster it names, as RemoteMailCmd. Both
// read five texts (cluster, user, submitting host, subject, message),
// answer 1 whatever they could read, then act on what was read.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

struct RemoteMailTexts {
    string cluster, user, submitHost, subject, message;
};

class RemoteMailInboundTransaction : public InboundRemoteScheddTransAction {
  public:
    using InboundRemoteScheddTransAction::InboundRemoteScheddTransAction;
    void do_command() override;
};

class ForwardMailInboundTransaction : public InboundRemoteScheddTransAction {
  public:
    using InboundRemoteScheddTransAction::InboundRemoteScheddTransAction;
    void do_command() override;
};
