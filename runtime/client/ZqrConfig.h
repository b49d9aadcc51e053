// The client call behind zqrconfig: loads configuration files into the
// configuration database the master configuration file names (TarvDB),
// and changes or shows the keywords of machine stanzas stored there.
#pragma once

#include "runtime/base/Error.h"

namespace ZqrConfigMode {
constexpr int kInitialize = 0;  // list: the configuration files, in order
constexpr int kChange = 1;      // list: "keyword=value" texts
constexpr int kDisplay = 2;     // list: keywords
}  // namespace ZqrConfigMode

// Results (kDisplay): a null-terminated heap list of heap texts
// "host:keyword=value", where value is "NULL" when nothing sets the
// keyword for the host, or "#source#value" when the host's stanza does not
// set it and its machine group (source) does, or the default machine group
// or machine (source "default"). hosts: null-terminated machine names ("default": the default
// machine), unused by kInitialize.
//
// 0 on success. On failure *error (the caller deletes it) says why:
//   -1  bad arguments           -2  a database statement failed
//   -3  the configuration is refused, or a host or keyword is not one
//   -4  the database cannot be reached
//   -10 the ODBC driver manager cannot be loaded
//   -11 the master configuration file names no TarvDB
int zqr_config(int version, int mode, char **list, char ***results, char **hosts,
               ZqError **error);
