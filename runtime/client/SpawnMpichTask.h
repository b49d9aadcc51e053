// Starting one task of a running parallel step on a machine of that step:
// the execution daemon of host passes the caller's connection to the
// step's starter (SpawnMpichParallelTaskCmd, 167), and the caller then
// tells the starter the command and whether the task's standard streams
// are to be that connection.
//
// After the daemon's request (the step id), the starter speaks first with
// one record: int 1 on the master task's machine, else 0. The caller
// answers one record: on the master's machine its own pid (the process
// that the starter ends once the step completes), then the command text
// and the forwarding flag. The starter's last record is its answer: 0
// started, -7 no task left to start, -9 the step has ended. A step the
// daemon will not pass to is answered -8 by the daemon itself.
#pragma once

// A connection descriptor (> 0) to the started task; or -2 the daemon
// could not be reached or the exchange broke off, -7, -8, -9 as above.
extern "C" int zq_spawn_mpich_task(const char *host, const char *stepId, const char *command,
                                   int forward);
// Reports the message of a failed spawn (to standard error).
extern "C" void zq_spawn_mpich_error(const char *text);
