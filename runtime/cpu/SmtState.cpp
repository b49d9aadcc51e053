/*
 * Gives an SMT state its enumerator's name as text, and UNKNOWN for any other value.
 */
#include "runtime/cpu/SmtState.h"

const char *enum_to_string(SmtStateType state) {
    switch (state) {
        case SMT_OFF: return "SMT_OFF";
        case SMT_ON: return "SMT_ON";
        case SMT_NOT_SUPPORTED: return "SMT_NOT_SUPPORTED";
        case SMT_PARTIAL: return "SMT_PARTIAL";
    }
    return "UNKNOWN";
}
