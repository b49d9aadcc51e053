/*
 * Opens and reads a one-record file. The reader goes through the opener, so a null directory and a
 * failed open both come back as null.
 */
#include "commands/frame/CmFile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr size_t kRecordBytes = 256;
}

FILE *OpenCmFile(const char *dir, const char *mode) {
    if (!dir) return nullptr;
    const std::string path = std::string(dir) + "/Tarv_CM";
    // umask is process-wide, so the old mask is put back right after the open.
    const mode_t previous = umask(022);
    FILE *f = std::fopen(path.c_str(), mode);
    umask(previous);
    return f;
}

char *ReadCmRec(const char *dir) {
    FILE *f = OpenCmFile(dir, "rb");
    if (!f) return nullptr;
    char buffer[kRecordBytes + 1];
    const size_t n = std::fread(buffer, 1, kRecordBytes, f);
    std::fclose(f);
    buffer[n] = '\0';
    return strdup(buffer);
}
