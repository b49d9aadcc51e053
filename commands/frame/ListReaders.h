// Readers that turn the tail of an option's argument list into lists. A
// cursor points into a null-terminated argument array and is left at the
// first element a reader did not take. A string list is a heap array of
// heap copies that always ends with a null entry (free it with
// freeStringList).
#pragma once

#include "lib/Vector.h"
#include "runtime/base/String.h"

class ZqCluster;

// A job or step id: job number (0 ends an array), step number (-1 for the
// whole job), the host of the job-queue daemon that owns the job.
struct PROC_ID {
    int cluster = 0;
    int proc = -1;
    char *from_host = nullptr;
};

char **GetHosts(char ***cursor, int adjust);
char **GetHosts2(char ***cursor, int *count);
char **GetStrings(char ***cursor);
char **GetStrings2(char ***cursor, int *count);
int GetProcs(char ***cursor, PROC_ID **out);
int GetProcs2(char ***cursor, PROC_ID **out, int *count);
int CreateSteplistJoblist(char ***steps, char ***jobs, PROC_ID *ids);
int CreateSteplistJoblist2(char ***steps, char ***jobs, PROC_ID *ids, int *stepCount,
                           int *jobCount);
// Adds the cluster names of a -X list to names, each once; "all" adds the
// local cluster and the remote clusters of its multicluster that are in
// use, "any" ends the command.
void GetClusters(char ***cursor, ZqCluster *cluster, SimpleVector<string> &names);

void freeStringList(char **list);
void freeProcIds(PROC_ID *ids);

// host.job or host.job.step; 0 when text is not such an id.
int ConvertToProcId(const char *text, PROC_ID *id);
// Lower-cases a host name in place (names compare without case).
void adjustHostName(char *name);

// The strings joined into one heap text, each further one on its own line
// (after 22 blanks) when oneALine is nonzero; null for no vector.
char *VectorStringToChar3(const Vector<string> *strings, int oneALine);
// At most len characters of text into buf; null when nothing was copied.
char *truncate_string(char *buf, const char *text, int len);
