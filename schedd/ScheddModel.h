// The job-queue daemon's model classes, installed in the runtime's
// factories so that every step, job, machine and cluster attribute the
// runtime builds or decodes in this daemon is the daemon's own. The daemon
// object's constructor calls it once.
#pragma once

void installScheddModel();
