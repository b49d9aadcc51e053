// The security validation of a job that a submit client sends: the job's
// owner must be the user its connection proved, and the job's credential
// is then rebuilt from that proof, so nothing the client wrote into the
// credential stands.
#pragma once

class Job;

// 0 when the job may be accepted (its credential is the proved user's);
// negative, with the reason logged, when the owner is not the proved user,
// the user is unknown here, or the user is root and ALLOW_ROOT_JOBS is off.
int deCryption(Job *job);

// Whether the cluster in force lets jobs run as root (ALLOW_ROOT_JOBS).
bool rootJobsAllowed();
