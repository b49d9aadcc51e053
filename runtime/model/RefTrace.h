// Helpers of the reference-count and lock traces of the model classes.
#pragma once

#include <cstdint>

#include "runtime/base/Log.h"

// The holder label as the traces print it.
inline const char *refLabel(const char *label) {
    return label ? label : "NULL";
}

// True when the default printer has every one of the given debug flags;
// some traces need a second category beside the one they are logged in.
inline bool debugFlagsSet(uint64_t flags) {
    return (Printer::defPrinter()->debugFlags() & flags) == flags;
}
