// A manager role's record: the file in the log directory that names the
// role's current holder (the central manager's is "Tarv_CM", which the
// administration commands read). The master removes it on every
// configuration and writes it when the holder changes.
#pragma once

#include "runtime/base/String.h"

// Writes host as the record's whole text. The directory may be writable by
// others: a link or anything but a regular file of this process's user
// is left alone (logged). False when it was not written.
bool writeRoleRecord(const string &dir, const char *file, const string &host);
// Removes the record (a link of that name is removed, never followed).
void removeRoleRecord(const string &dir, const char *file);
