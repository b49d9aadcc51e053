// The log lines, error-log entries and mail texts of the central-manager,
// resource-manager and region-manager roles, and the numbers of their
// transactions, by role (Master::ROLE_CM, ROLE_RESD, ROLE_REGMGR).
#pragma once

// A null text: the role has no such line.
struct RoleText {
    int slot;  // the role daemon's slot in the master's daemon table
    int heartbeat, request, retiring;
    const char *holder, *primary, *alternate, *listName;
    const char *cannotServe, *cannotServeError, *cannotServeMail;
    const char *silent;
    const char *takeOver, *takeOverError;
    int recoveryNumber;
    const char *recovery;
    const char *stepBack, *stepBackError;
    int standbyNumber;
    const char *standby;
    const char *retiringReceived, *recycling;
    const char *requests, *requestTo;
    const char *timeoutReceived, *mismatch, *activeHere, *unreachable;
    const char *notified, *switching;
};

extern const RoleText kRoleTexts[3];
