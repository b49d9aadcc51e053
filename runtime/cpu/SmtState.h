// The simultaneous-multithreading state of a machine's processor cores.
#pragma once

enum SmtStateType {
    SMT_OFF = 0,            // one thread per core online
    SMT_ON = 1,             // all threads of the cores online
    SMT_NOT_SUPPORTED = 2,  // cores or CPUs cannot be counted, or one thread per core
    SMT_PARTIAL = 3,        // more than one but not all threads of a core online
};

const char *enum_to_string(SmtStateType state);
