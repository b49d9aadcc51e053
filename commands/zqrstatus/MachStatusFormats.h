// The listings of zqrstatus: the short table, the -f table, the -r raw
// listing, the consumable-resource table with its notes, the module
// listing, the long, adapter and region listings and the summary that
// follows the short and -f tables. Everything is printed through the
// default printer.
#pragma once

#include <string>
#include <vector>

#include "commands/zqrstatus/MachStatusRecords.h"

// Table passes.
enum { PASS_HEADER = 1, PASS_SEPARATOR = 2, PASS_ROW = 4, PASS_MEASURE = 8 };

// Category bits of -f and -r.
enum {
    CAT_N = 1, CAT_SCA = 2, CAT_STA = 4, CAT_SCS = 8, CAT_STS = 16, CAT_INQ = 32, CAT_ACT = 64,
    CAT_L = 128, CAT_I = 256, CAT_O = 512, CAT_A = 1024, CAT_V = 4096, CAT_M = 8192,
    CAT_D = 16384, CAT_CPU = 32768, CAT_CM = 65536
};

extern int W_option;
extern int some_startd_is_down;

// Fills the column table (again: the format switches widen columns).
void init_default_disp_recs();
// The switches that widen columns, from every record of the listing.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT **recs, int n);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT **recs, int n);

void DisplayShortFormat(int pass, MACH_STATUS_SHORT *rec);
void DisplayUser_F_Format(int pass, const int *categories, int count, MACH_STATUS_SHORT *rec);
void DisplayUser_R_Format(const int *categories, int count, MACH_STATUS_SHORT *rec);
void DisplayMachineResourceFormat(int pass, MACH_STATUS_SHORT *rec);
// The notes after the resource table.
void DisplayResourceNotes();
void DisplayMCMFormat(MACH_STATUS_SHORT *rec);
void DisplayLongFormat(MACH_STATUS_LONG *rec);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG *rec);
void DisplayRegionFormat(REGION_STATUS *rec);
void DisplaySummary(const std::vector<MACH_STATUS_SUMMARY> &machines,
                    const std::vector<ARCH_OPSYS_SUMMARY> &archs,
                    const std::vector<std::string> &extra, const std::string &resourceManager,
                    const std::string &activeResd);
void NewLine();

// The number helpers of the tables.
int p_imax(int a, int b);
int z_imax(int a, int b);
long long z_imax64(long long a, long long b);
double p_dmax(double a, double b);
const char *p_ndec(double x);
