// Type codes (ZQ_Type) and specification codes (ZQ_Specification) of the
// object model. A type code names what an element is on the wire; a
// specification code names a field of a context.
#pragma once

enum ZQ_Type : int {
    ZQ_TYPE_ARRAY = 14,
    ZQ_TYPE_CONTEXT = 17,
    ZQ_TYPE_MACHINE = 6,
    ZQ_TYPE_FLOAT = 27,
    ZQ_TYPE_INT64 = 28,
    ZQ_TYPE_INT = 29,
    ZQ_TYPE_JOB = 30,
    ZQ_TYPE_STEP = 50,
    ZQ_TYPE_STRING = 55,
    ZQ_TYPE_STATUS = 72,
    ZQ_TYPE_CLUSTER_ATTRIBUTE = 76,
    ZQ_TYPE_CKPT_PARMS = 83,
    ZQ_TYPE_CKPT_UPDATE_DATA = 84,
    ZQ_TYPE_JOB_START_ORDER = 149,
    ZQ_TYPE_HIER_JOB_CMD = 150,
    ZQ_TYPE_HIER_MASTER_PORT = 151,
    ZQ_TYPE_SCHEDULER_REGISTRATION = 186,
};

enum ZQ_Specification : int {
    // The tag that ends a context's tagged form.
    ZQ_SPEC_END_OF_CONTEXT = -1,

    ZQ_AttributedListBody = 2001,
    ZQ_AttributedListUpdateMode = 2002,
    ZQ_AttributedListLookupByKey = 2003,

    ZQ_ContextListBody = 5001,
    ZQ_ContextListUpdateMode = 5002,
    ZQ_ContextListOwnsElements = 5003,
    ZQ_ContextListLookupByKey = 5004,
};

// The name logs print for a specification code ("UNKNOWN" when it has none).
const char *specification_name(int spec);
// Adds names for a module's own codes; called from static initialisers.
void register_specification_name(int spec, const char *name);

// The name of a type code ("UNKNOWN" when it has none).
const char *type_to_string(int type);
void register_type_name(int type, const char *name);
