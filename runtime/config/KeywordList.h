// Every configuration keyword, defined once: its spelling, the
// specification code its value travels under, its value kind, where it may
// be set, its default (parsed like a configured value), its range and, for
// choices and flag words, the words it accepts. docs/configuration.md
// describes them for administrators.
//
// X(id, name, spec, kind, scopes, default, min, max, words)
//
// Scopes: F the configuration files (values of this cluster), C class,
// U user, G group, M machine, MG machine group, A adapter, R region,
// CL cluster stanzas of a multicluster, MC the multicluster stanza. A
// keyword with F and M is a cluster value that a machine (or its machine
// group) may override.
//
// The specification codes are part of the shared-memory image and of the
// raw buffers: never renumber a keyword, only add new ones.
#pragma once

// The words a debug keyword accepts, as one string joined from adjacent literals. Each literal but
// the last must end in "|", or the last word of one line would run into the first of the next.
// Every word has a bit of its own, so they combine by OR: D_LOCKS and D_XDR give 0x20 | 0x40 =
// 0x60. The values go beyond 32 bits, from D_RESERVATION at bit 32 up to D_PARALLEL at bit 43, so
// a combined mask needs a 64-bit integer.
#define TARV_DEBUG_WORDS                                                                \
    "D_ALWAYS=0x1|D_ERROR=0x2|D_LOCKS=0x20|D_XDR=0x40|D_ROUTE=0x400|D_MACHINE=0x10000|" \
    "D_GENERAL=0x20000|D_CONFIG=0x80000|D_JOBFLOW=0x100000|D_HIERARCHICAL=0x200000|"    \
    "D_DUMP=0x400000|D_JOBQUEUE=0x1000000|D_HEARTBEAT=0x2000000|"                       \
    "D_RESERVATION=0x100000000|D_REFCOUNT=0x200000000|D_MULTICLUSTER=0x800000000|"      \
    "D_FAIRSHARE=0x2000000000|D_AFFINITY=0x4000000000|D_USAGE=0x8000000000|"            \
    "D_COMMAND=0x20000000000|D_PARALLEL=0x80000000000"

// Program, log and core settings of one daemon (or of the starter).
#define TARV_DAEMON_KEYWORDS(X, ID, NAME, BASE)                                                \
    X(ID, NAME, BASE + 0, Path, F, "", 0, 0, "")                                               \
    X(ID##_LOG, NAME "_LOG", BASE + 1, Path, F, "", 0, 0, "")                                  \
    X(ID##_DEBUG, NAME "_DEBUG", BASE + 2, Flags, F, "", 0, 0, TARV_DEBUG_WORDS)               \
    X(MAX_##ID##_LOG, "MAX_" NAME "_LOG", BASE + 3, Size, F, "10mb", 4096, INT64_MAX, "")      \
    X(ID##_LOG_BUFFER, NAME "_LOG_BUFFER", BASE + 4, Int, F, "0", 0, 1000000, "")              \
    X(ID##_TRUNC_LOG_ON_OPEN, NAME "_TRUNC_LOG_ON_OPEN", BASE + 5, Bool, F, "false", 0, 0, "") \
    X(ID##_COREDUMP_DIR, NAME "_COREDUMP_DIR", BASE + 6, Path, F, "", 0, 0, "")

// A row's place here sets its Kw value and table index, so inserting one shifts those after it;
// the specification code does not move. Comments inside must be block comments, because after line
// joining a // would swallow the remaining rows. INT32_MIN to INT32_MAX admits any 32-bit value,
// and kinds without a numeric range carry 0, 0. Each TARV_DAEMON_KEYWORDS line adds seven rows by
// pasting ID and joining the literal NAME: SCHEDD at 120210 gives SCHEDD_LOG 120211,
// MAX_SCHEDD_LOG 120213 and ends with SCHEDD_COREDUMP_DIR 120216. Bases therefore stand ten apart,
// leaving three codes free.
#define TARV_KEYWORDS(X)                                                                           \
    /* where things are */                                                                         \
    X(RELEASEDIR, "RELEASEDIR", 120001, Path, F, "", 0, 0, "")                                     \
    X(BIN, "BIN", 120002, Path, F, "", 0, 0, "")                                                   \
    X(LOG, "LOG", 120003, Path, F, "", 0, 0, "")                                                   \
    X(SPOOL, "SPOOL", 120004, Path, F, "", 0, 0, "")                                               \
    X(EXECUTE, "EXECUTE", 120005, Path, F, "", 0, 0, "")                                           \
    X(COMM, "COMM", 120006, Path, F, "", 0, 0, "")                                                 \
    X(HISTORY, "HISTORY", 120007, Path, F, "", 0, 0, "")                                           \
    X(RESERVATION_HISTORY, "RESERVATION_HISTORY", 120008, Path, F, "", 0, 0, "")                   \
    X(HISTORY_PERMISSION, "HISTORY_PERMISSION", 120009, Octal, F, "0660", 0, 07777, "")            \
    X(SAVELOGS, "SAVELOGS", 120010, Path, F, "", 0, 0, "")                                         \
    X(GLOBAL_HISTORY, "GLOBAL_HISTORY", 120011, Path, F, "", 0, 0, "")                             \
    X(ADMIN_FILE, "ADMIN_FILE", 120012, Path, F, "", 0, 0, "")                                     \
    X(LOCAL_CONFIG, "LOCAL_CONFIG", 120013, Path, F, "", 0, 0, "")                                 \
    X(JOB_PROLOG, "JOB_PROLOG", 120014, Path, F, "", 0, 0, "")                                     \
    X(JOB_EPILOG, "JOB_EPILOG", 120015, Path, F, "", 0, 0, "")                                     \
    X(JOB_USER_PROLOG, "JOB_USER_PROLOG", 120016, Path, F, "", 0, 0, "")                           \
    X(JOB_USER_EPILOG, "JOB_USER_EPILOG", 120017, Path, F, "", 0, 0, "")                           \
    X(CKPT_CLEANUP_PROGRAM, "CKPT_CLEANUP_PROGRAM", 120018, Path, F, "", 0, 0, "")                 \
    X(CKPT_CLEANUP_INTERVAL, "CKPT_CLEANUP_INTERVAL", 120019, Int, F, "0", INT32_MIN, INT32_MAX,   \
      "")                                                                                          \
    X(ACTION_ON_SWITCH_TABLE_ERROR, "ACTION_ON_SWITCH_TABLE_ERROR", 120020, Path, F, "", 0, 0, "") \
    X(CUSTOM_METRIC_COMMAND, "CUSTOM_METRIC_COMMAND", 120021, Path, F, "", 0, 0, "")               \
    X(CLUSTER_METRIC, "CLUSTER_METRIC", 120022, Path, F, "", 0, 0, "")                             \
    X(CLUSTER_USER_MAPPER, "CLUSTER_USER_MAPPER", 120023, Path, F, "", 0, 0, "")                   \
    X(ZQ_RSH_COMMAND, "ZQ_RSH_COMMAND", 120024, List, F, "ssh -o BatchMode=yes", 0, 0, "")         \
    X(MAIL_PROGRAM, "MAIL_PROGRAM", 120025, Path, F, "/usr/sbin/sendmail -oi -t", 0, 0, "")       \
    X(PROC_ROOT, "PROC_ROOT", 120026, Path, F, "/proc", 0, 0, "")                                  \
    X(SYS_ROOT, "SYS_ROOT", 120027, Path, F, "/sys", 0, 0, "")                                     \
    X(DEVICE_TREE_ROOT, "DEVICE_TREE_ROOT", 120028, Path, F, "/proc/device-tree", 0, 0, "")        \
    X(FREEZER_ROOT, "FREEZER_ROOT", 120029, Path, F, "/dev/freezer", 0, 0, "")                     \
    X(UTMP_FILE, "UTMP_FILE", 120030, Path, F, "/var/run/utmp", 0, 0, "")                          \
    /* who administers, security */                                                                \
    X(TARV_ADMIN, "TARV_ADMIN", 120040, List, F, "", 0, 0, "")                                     \
    X(SECURITY_MECHANISM, "SECURITY_MECHANISM", 120041, Choice, F, "UNIX", 0, 0,                   \
      "UNIX|HALVANE|DCE")                                                                          \
    X(DCE_ENABLEMENT, "DCE_ENABLEMENT", 120042, Bool, F, "false", 0, 0, "")                        \
    X(SEC_ADMIN_GROUP, "SEC_ADMIN_GROUP", 120043, String, F, "", 0, 0, "")                         \
    X(SEC_SERVICES_GROUP, "SEC_SERVICES_GROUP", 120044, String, F, "", 0, 0, "")                   \
    X(MACHINE_AUTHENTICATE, "MACHINE_AUTHENTICATE", 120045, Bool, F, "false", 0, 0, "")            \
    X(ALLOW_ROOT_JOBS, "ALLOW_ROOT_JOBS", 120046, Bool, F, "false", 0, 0, "")                      \
    X(MACHINE_AUTHENTICATION_OFF, "MACHINE_AUTHENTICATION_OFF", 120047, Bool, F, "false", 0, 0,   \
      "")                                                                                          \
    X(CLUSTER_AUTH_KEY, "CLUSTER_AUTH_KEY", 120048, Path, F, "/etc/tarv/auth/machine.key", 0, 0,   \
      "")                                                                                          \
    X(CLUSTER_AUTH_CERT, "CLUSTER_AUTH_CERT", 120049, Path, F, "/etc/tarv/auth/machine.pem", 0, 0, \
      "")                                                                                          \
    X(CLUSTER_AUTH_KEYS_DIR, "CLUSTER_AUTH_KEYS_DIR", 120050, Path, F,                             \
      "/etc/tarv/auth/authorized_keys", 0, 0, "")                                                  \
    /* managers and their failover */                                                              \
    X(CENTRAL_MANAGER_LIST, "CENTRAL_MANAGER_LIST", 120060, List, F, "", 0, 0, "")                 \
    X(RESOURCE_MGR_LIST, "RESOURCE_MGR_LIST", 120061, List, F, "", 0, 0, "")                       \
    X(CENTRAL_MANAGER_HEARTBEAT_INTERVAL, "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 120062, Int, F,    \
      "300", INT32_MIN, INT32_MAX, "")                                                             \
    X(CENTRAL_MANAGER_TIMEOUT, "CENTRAL_MANAGER_TIMEOUT", 120063, Int, F, "6", INT32_MIN,          \
      INT32_MAX, "")                                                                               \
    X(RESOURCE_MANAGER_HEARTBEAT_INTERVAL, "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", 120064, Int, F,  \
      "300", INT32_MIN, INT32_MAX, "")                                                             \
    X(RESOURCE_MANAGER_TIMEOUT, "RESOURCE_MANAGER_TIMEOUT", 120065, Int, F, "6", INT32_MIN,        \
      INT32_MAX, "")                                                                               \
    X(FAILOVER_HEARTBEAT_INTERVAL, "FAILOVER_HEARTBEAT_INTERVAL", 120066, Int, F, "300",           \
      INT32_MIN, INT32_MAX, "")                                                                    \
    X(FAILOVER_HEARTBEAT_RETRIES, "FAILOVER_HEARTBEAT_RETRIES", 120067, Int, F, "6", INT32_MIN,    \
      INT32_MAX, "")                                                                               \
    X(MACHINE_UPDATE_INTERVAL, "MACHINE_UPDATE_INTERVAL", 120068, Int, F, "300", 1, INT32_MAX, "") \
    X(START_DAEMONS, "START_DAEMONS", 120069, Bool, F, "true", 0, 0, "")                           \
    X(RESTARTS_PER_HOUR, "RESTARTS_PER_HOUR", 120070, Int, F, "12", 0, INT32_MAX, "")              \
    X(PUBLISH_OBITUARIES, "PUBLISH_OBITUARIES", 120071, Bool, F, "true", 0, 0, "")                 \
    X(OBITUARY_LOG_LENGTH, "OBITUARY_LOG_LENGTH", 120072, Int, F, "25", 0, 100000, "")             \
    X(ERROR_LOG, "ERROR_LOG", 120075, Path, F, "", 0, 0, "")                                       \
    X(SCHEDULER_VERSION_FILE, "SCHEDULER_VERSION_FILE", 120076, Path, F,                           \
      "/opt/kvozq/Tarv/scheduler/vrmfFile", 0, 0, "")                                              \
    X(RESOURCE_MGR_VERSION_FILE, "RESOURCE_MGR_VERSION_FILE", 120077, Path, F,                     \
      "/opt/kvozq/Tarv/resmgr/vrmfFile", 0, 0, "")                                                 \
    X(RESOURCE_MGR_COMMANDS, "RESOURCE_MGR_COMMANDS", 120078, Path, F,                             \
      "/opt/kvozq/Tarv/resmgr/full/bin", 0, 0, "")                                                 \
    /* ports */                                                                                    \
    X(MASTER_CONFIG_PORT, "MASTER_CONFIG_PORT", 120080, Int, F, "9601", 1, 65535, "")              \
    X(SCHEDD_STREAM_PORT, "SCHEDD_STREAM_PORT", 120081, Int, F, "9605", 1, 65535, "")              \
    X(SCHEDD_STATUS_PORT, "SCHEDD_STATUS_PORT", 120082, Int, F, "9606", 1, 65535, "")              \
    X(STARTD_STREAM_PORT, "STARTD_STREAM_PORT", 120083, Int, F, "9611", 1, 65535, "")              \
    X(STARTD_DGRAM_PORT, "STARTD_DGRAM_PORT", 120084, Int, F, "9615", 1, 65535, "")                \
    X(MASTER_STREAM_PORT, "MASTER_STREAM_PORT", 120085, Int, F, "9616", 1, 65535, "")              \
    X(MASTER_DGRAM_PORT, "MASTER_DGRAM_PORT", 120086, Int, F, "9617", 1, 65535, "")                \
    X(RESOURCE_MGR_PORT, "RESOURCE_MGR_PORT", 120087, Int, F, "9618", 1, 65535, "")                \
    X(REGION_MGR_PORT, "REGION_MGR_PORT", 120088, Int, F, "9680", 1, 65535, "")                    \
    X(NEGOTIATOR_STREAM_PORT, "NEGOTIATOR_STREAM_PORT", 120089, Int, F, "9614", 1, 65535, "")      \
    X(COLLECTOR_DGRAM_PORT, "COLLECTOR_DGRAM_PORT", 120090, Int, F, "9613", 1, 65535, "")          \
    /* intervals; 0 leaves the choice to the daemon, which logs it */                              \
    X(POLLING_FREQUENCY, "POLLING_FREQUENCY", 120100, Int, F, "0", 0, INT32_MAX, "")               \
    X(POLLS_PER_UPDATE, "POLLS_PER_UPDATE", 120101, Int, F, "0", 0, INT32_MAX, "")                 \
    X(JOB_ACCT_Q_POLICY, "JOB_ACCT_Q_POLICY", 120102, Int, F, "0", INT32_MIN, INT32_MAX, "")       \
    X(JOB_LIMIT_POLICY, "JOB_LIMIT_POLICY", 120103, Int, F, "0", INT32_MIN, INT32_MAX, "")         \
    X(SCHEDD_INTERVAL, "SCHEDD_INTERVAL", 120104, Int, F, "0", 0, INT32_MAX, "")                   \
    X(FAIR_SHARE_INTERVAL, "FAIR_SHARE_INTERVAL", 120105, Int, F, "168", 1, INT32_MAX, "")         \
    X(SCALE_ACROSS_SCHEDULING_TIMEOUT, "SCALE_ACROSS_SCHEDULING_TIMEOUT", 120106, Int, F, "300",   \
      0, INT32_MAX, "")                                                                            \
    X(MIN_CKPT_INTERVAL, "MIN_CKPT_INTERVAL", 120107, Int, F, "900", 0, INT32_MAX, "")             \
    X(MAX_CKPT_INTERVAL, "MAX_CKPT_INTERVAL", 120108, Int, F, "7200", 0, INT32_MAX, "")            \
    X(STARTER_KILL_GRACE, "STARTER_KILL_GRACE", 120109, Int, F, "120", 1, INT32_MAX, "")           \
    /* file-system monitor: minutes, then lower,upper bounds */                                    \
    X(FS_INTERVAL, "FS_INTERVAL", 120120, Int, F, "5", INT32_MIN, INT32_MAX, "")                   \
    X(FS_NOTIFY, "FS_NOTIFY", 120121, SizeRange, F, "750kb,1mb", 0, 0, "")                         \
    X(FS_SUSPEND, "FS_SUSPEND", 120122, SizeRange, F, "500kb,750kb", 0, 0, "")                     \
    X(FS_TERMINATE, "FS_TERMINATE", 120123, SizeRange, F, "100kb,500kb", 0, 0, "")                 \
    X(INODE_NOTIFY, "INODE_NOTIFY", 120124, CountRange, F, "1000,1500", 0, 0, "")                  \
    X(INODE_SUSPEND, "INODE_SUSPEND", 120125, CountRange, F, "700,1000", 0, 0, "")                 \
    X(INODE_TERMINATE, "INODE_TERMINATE", 120126, CountRange, F, "300,700", 0, 0, "")              \
    /* job handling */                                                                             \
    X(MAX_JOB_REJECT, "MAX_JOB_REJECT", 120140, Int, F, "-1", -1, INT32_MAX, "")                   \
    X(ACTION_ON_MAX_REJECT, "ACTION_ON_MAX_REJECT", 120141, Choice, F, "HOLD", 0, 0,               \
      "HOLD|USERHOLD|SYSHOLD|CANCEL")                                                              \
    X(ACCT, "ACCT", 120142, Flags, F, "", 0, 0, "A_ON=0x1|A_DETAIL=0x2|A_VALIDATE=0x4|A_RES=0x8")  \
    X(PREEMPTION_SUPPORT, "PREEMPTION_SUPPORT", 120143, Bool, F, "false", 0, 0, "")                \
    X(PROCESS_TRACKING, "PROCESS_TRACKING", 120144, Bool, F, "false", 0, 0, "")                    \
    X(SCALE_ACROSS, "SCALE_ACROSS", 120145, Bool, F, "false", 0, 0, "")                            \
    X(DRAIN_ON_SWITCH_TABLE_ERROR, "DRAIN_ON_SWITCH_TABLE_ERROR", 120146, Bool, F, "false", 0, 0,  \
      "")                                                                                          \
    X(RSET_SUPPORT, "RSET_SUPPORT", 120147, Choice, F, "RSET_NONE", 0, 0,                          \
      "RSET_NONE|RSET_MCM_AFFINITY|RSET_USER_DEFINED")                                             \
    X(MAX_JCF_SIZE, "MAX_JCF_SIZE", 120148, Size, F, "16mb", 1, INT64_MAX, "")                     \
    X(EVENT_REPORT, "EVENT_REPORT", 120151, Bool, F, "false", 0, 0, "")                            \
    X(CPU_AFFINITY, "CPU_AFFINITY", 120152, Choice, F, "NONE", 0, 0, "NONE|PHYSICAL|LOGICAL")      \
    /* consumable resources the resource manager holds to what machines report */                \
    X(ENFORCED_RESOURCES, "ENFORCED_RESOURCES", 120149, List, F, "", 0, 0, "")                     \
    X(LARGE_PAGE_MEMORY, "LARGE_PAGE_MEMORY", 120150, Bool, F, "false", 0, 0, "")                  \
    /* inbound connections of every daemon */                                                      \
    X(INBOUND_REQUEST_TIMEOUT, "INBOUND_REQUEST_TIMEOUT", 120190, Int, F, "60", 1, 86400, "")      \
    X(MAX_INBOUND_CONNECTIONS, "MAX_INBOUND_CONNECTIONS", 120191, Int, F, "1024", 1, 1000000, "")  \
    /* where each daemon runs: cluster values a machine may override */                            \
    X(SCHEDD_RUNS_HERE, "SCHEDD_RUNS_HERE", 120160, Bool, F | M | MG, "true", 0, 0, "")            \
    X(STARTD_RUNS_HERE, "STARTD_RUNS_HERE", 120161, Bool, F | M | MG, "true", 0, 0, "")            \
    X(X_RUNS_HERE, "X_RUNS_HERE", 120162, Bool, F | M | MG, "false", 0, 0, "")                     \
    /* the execution daemon's policy expressions: cluster values a machine may override */         \
    X(START, "START", 120163, String, F | M | MG, "T", 0, 0, "")                                   \
    X(SUSPEND, "SUSPEND", 120164, String, F | M | MG, "F", 0, 0, "")                               \
    X(CONTINUE, "CONTINUE", 120165, String, F | M | MG, "F", 0, 0, "")                             \
    X(VACATE, "VACATE", 120166, String, F | M | MG, "F", 0, 0, "")                                 \
    X(KILL, "KILL", 120167, String, F | M | MG, "F", 0, 0, "")                                     \
    /* programs and logs of the daemons */                                                         \
    TARV_DAEMON_KEYWORDS(X, MASTER, "MASTER", 120200)                                              \
    TARV_DAEMON_KEYWORDS(X, SCHEDD, "SCHEDD", 120210)                                              \
    TARV_DAEMON_KEYWORDS(X, STARTD, "STARTD", 120220)                                              \
    TARV_DAEMON_KEYWORDS(X, STARTER, "STARTER", 120230)                                            \
    TARV_DAEMON_KEYWORDS(X, KBDD, "KBDD", 120240)                                                  \
    TARV_DAEMON_KEYWORDS(X, NEGOTIATOR, "NEGOTIATOR", 120250)                                      \
    TARV_DAEMON_KEYWORDS(X, RESOURCE_MGR, "RESOURCE_MGR", 120260)                                  \
    TARV_DAEMON_KEYWORDS(X, REGION_MGR, "REGION_MGR", 120270)                                      \
    /* stanza keywords shared by several stanza types */                                           \
    X(PRIORITY, "priority", 121001, Int, C | U | G, "0", INT32_MIN, INT32_MAX, "")                 \
    X(MAX_JOBS, "max_jobs", 121002, Int, C | U | G, "-1", -1, INT32_MAX, "")                       \
    X(MAX_IDLE, "max_idle", 121003, Int, U | G, "-1", -1, INT32_MAX, "")                           \
    X(MAX_QUEUED, "max_queued", 121004, Int, U | G, "-1", -1, INT32_MAX, "")                       \
    X(INCLUDE_USERS, "include_users", 121005, List, C | G | CL, "", 0, 0, "")                      \
    X(EXCLUDE_USERS, "exclude_users", 121006, List, C | G | CL, "", 0, 0, "")                      \
    X(INCLUDE_GROUPS, "include_groups", 121007, List, C | CL, "", 0, 0, "")                        \
    X(EXCLUDE_GROUPS, "exclude_groups", 121008, List, C | CL, "", 0, 0, "")                        \
    X(ALLOW_SCALE_ACROSS_JOBS, "allow_scale_across_jobs", 121009, Bool, C | CL, "false", 0, 0, "") \
    /* class stanzas */                                                                            \
    X(WALL_CLOCK_LIMIT, "wall_clock_limit", 121020, TimeLimit, C, "unlimited", 0, 0, "")           \
    X(JOB_CPU_LIMIT, "job_cpu_limit", 121021, TimeLimit, C, "unlimited", 0, 0, "")                 \
    X(CPU_LIMIT, "cpu_limit", 121022, TimeLimit, C, "unlimited", 0, 0, "")                         \
    X(CKPT_TIME_LIMIT, "ckpt_time_limit", 121023, TimeLimit, C, "unlimited", 0, 0, "")             \
    X(CORE_LIMIT, "core_limit", 121024, SizeLimit, C, "unlimited", 0, 0, "")                       \
    X(DATA_LIMIT, "data_limit", 121025, SizeLimit, C, "unlimited", 0, 0, "")                       \
    X(FILE_LIMIT, "file_limit", 121026, SizeLimit, C, "unlimited", 0, 0, "")                       \
    X(STACK_LIMIT, "stack_limit", 121027, SizeLimit, C, "unlimited", 0, 0, "")                     \
    X(RSS_LIMIT, "rss_limit", 121028, SizeLimit, C, "unlimited", 0, 0, "")                         \
    X(AS_LIMIT, "as_limit", 121029, SizeLimit, C, "unlimited", 0, 0, "")                           \
    X(MEMLOCK_LIMIT, "memlock_limit", 121030, SizeLimit, C, "unlimited", 0, 0, "")                 \
    X(LOCKS_LIMIT, "locks_limit", 121031, CountLimit, C, "unlimited", 0, 0, "")                    \
    X(NOFILE_LIMIT, "nofile_limit", 121032, CountLimit, C, "unlimited", 0, 0, "")                  \
    X(NPROC_LIMIT, "nproc_limit", 121033, CountLimit, C, "unlimited", 0, 0, "")                    \
    X(NICE, "nice", 121034, Int, C, "0", -20, 19, "")                                              \
    X(CKPT_DIR, "ckpt_dir", 121035, Path, C, "", 0, 0, "")                                         \
    X(DEFAULT_RESOURCES, "default_resources", 121036, List, C, "", 0, 0, "")                       \
    X(DEFAULT_NODE_RESOURCES, "default_node_resources", 121037, List, C, "", 0, 0, "")             \
    X(CLASS_COMMENT, "class_comment", 121038, String, C, "", 0, 0, "")                             \
    /* user and group stanzas */                                                                   \
    X(DEFAULT_CLASS, "default_class", 121050, String, U, "No_Class", 0, 0, "")                     \
    X(DEFAULT_GROUP, "default_group", 121051, String, U, "No_Group", 0, 0, "")                     \
    X(ACCOUNT, "account", 121052, List, U, "", 0, 0, "")                                           \
    X(ADMIN, "admin", 121053, List, G, "", 0, 0, "")                                               \
    /* machine stanzas (and machine groups, whose machines inherit them) */                        \
    X(MACHINE_GROUP, "machine_group", 121070, String, M, "", 0, 0, "")                             \
    X(REGION, "region", 121071, String, M | MG, "", 0, 0, "")                                      \
    X(ADAPTER_STANZAS, "adapter_stanzas", 121072, List, M, "", 0, 0, "")                           \
    X(ALIAS, "alias", 121073, List, M, "", 0, 0, "")                                               \
    X(ADDRESS, "address", 121074, String, M, "", 0, 0, "")                                         \
    X(SUBMIT_ONLY, "submit_only", 121075, Bool, M | MG, "false", 0, 0, "")                         \
    X(MAX_STARTERS, "max_starters", 121076, Int, M | MG, "1", 0, INT32_MAX, "")                    \
    X(DSTG_MAX_STARTERS, "dstg_max_starters", 121077, Int, M | MG, "0", 0, INT32_MAX, "")          \
    X(PRESTARTED_STARTERS, "prestarted_starters", 121078, Int, M | MG, "1", INT32_MIN, INT32_MAX,  \
      "")                                                                                          \
    X(SPEED, "speed", 121079, Float, M | MG, "1.0", 0, 0, "")                                      \
    X(CPU_SPEED_SCALE, "cpu_speed_scale", 121080, Bool, M | MG, "false", 0, 0, "")                 \
    X(MASTER_NODE_EXCLUSIVE, "master_node_exclusive", 121081, Bool, M | MG, "false", 0, 0, "")     \
    X(RESERVATION_PERMITTED, "reservation_permitted", 121082, Bool, M | MG, "false", 0, 0, "")     \
    X(RESOURCES, "resources", 121083, List, M | MG, "", 0, 0, "")                                  \
    X(MAX_JOBS_SCHEDULED, "max_jobs_scheduled", 121084, Int, M | MG, "-1", -1, INT32_MAX, "")      \
    X(RESOURCE_ENFORCEMENT, "resource_enforcement", 121085, Bool, M | MG, "true", 0, 0, "")        \
    X(RUN_CLASSES, "class", 121086, List, M | MG, "", 0, 0, "")                                    \
    /* adapter stanzas */                                                                          \
    X(ADAPTER_NAME, "adapter_name", 121100, String, A, "", 0, 0, "")                               \
    X(ADAPTER_TYPE, "adapter_type", 121101, Choice, A, "ethernet", 0, 0,                           \
      "ethernet|switch|switch_interface|aggregate|ib_switch|ib_hca")                               \
    X(INTERFACE_ADDRESS, "interface_address", 121102, String, A, "", 0, 0, "")                     \
    X(INTERFACE_NETMASK, "interface_netmask", 121103, String, A, "", 0, 0, "")                     \
    X(INTERFACE_NAME, "interface_name", 121104, String, A, "", 0, 0, "")                           \
    X(NETWORK_TYPE, "network_type", 121105, String, A, "ethernet", 0, 0, "")                       \
    X(NETWORK_ID, "network_id", 121106, Int64, A, "0", 0, INT64_MAX, "")                           \
    X(MEMBER_ADAPTERS, "member_adapters", 121107, List, A, "", 0, 0, "")                           \
    X(SWITCH_NODE_NUMBER, "switch_node_number", 121108, Int, A, "-1", -1, INT32_MAX, "")           \
    X(PORT_NUMBER, "port_number", 121109, Int, A, "0", 0, INT32_MAX, "")                           \
    X(ADAPTER_WINDOWS, "adapter_windows", 121110, Int, A, "16", 0, 65536, "")                      \
    /* region stanzas */                                                                           \
    X(REGION_MGR_LIST, "region_mgr_list", 121120, List, R, "", 0, 0, "")                           \
    X(HEARTBEAT_INTERVAL, "heartbeat_interval", 121121, Int, R, "30", INT32_MIN, INT32_MAX, "")    \
    X(HEARTBEAT_RETRIES, "heartbeat_retries", 121122, Int, R, "2", INT32_MIN, INT32_MAX, "")       \
    X(HEARTBEAT_PORT, "heartbeat_port", 121123, Int, R, "9681", 1, 65535, "")                      \
    /* cluster stanzas of a multicluster */                                                        \
    X(LOCAL, "local", 121140, Bool, CL, "false", 0, 0, "")                                         \
    X(INBOUND_SCHEDD_HOSTS, "inbound_schedd_hosts", 121141, List, CL, "", 0, 0, "")                \
    X(OUTBOUND_SCHEDD_HOSTS, "outbound_schedd_hosts", 121142, List, CL, "", 0, 0, "")              \
    X(INCLUDE_CLASSES, "include_classes", 121143, List, CL, "", 0, 0, "")                          \
    X(EXCLUDE_CLASSES, "exclude_classes", 121144, List, CL, "", 0, 0, "")                          \
    /* the multicluster stanza: settings of the whole multicluster */                              \
    X(MAIN_SCALE_ACROSS_CLUSTER, "main_scale_across_cluster", 121160, String, MC, "", 0, 0, "")    \
    X(MULTICLUSTER_SECURITY, "multicluster_security", 121161, Choice, MC, "NONE", 0, 0,            \
      "NONE|SSL")                                                                                  \
    X(SSL_PORT, "ssl_port", 121162, Int, MC, "9607", 1, 65535, "")                                 \
    X(SSL_CIPHER_LIST, "ssl_cipher_list", 121163, String, MC, "", 0, 0, "")                        \
    X(SSL_KEY_DIR, "ssl_key_dir", 121164, Path, MC, "", 0, 0, "")
