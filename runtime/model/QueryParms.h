// The parameter records of the job query (QueryParms) and of the control
// command's purge (ControlParms): the requester's claimed user, and what
// is asked for. The claims are checked against what the connection
// proved before anything is done with them.
#pragma once

#include <vector>

#include "runtime/model/CmdParms.h"

inline constexpr int ZQ_TYPE_QUERY_PARMS = 86;
inline constexpr int ZQ_TYPE_CONTROL_PARMS = 87;

inline constexpr ZQ_Specification ZQ_QueryParmsUserName = ZQ_Specification(86001);
inline constexpr ZQ_Specification ZQ_QueryParmsUserId = ZQ_Specification(86002);
inline constexpr ZQ_Specification ZQ_QueryParmsFlags = ZQ_Specification(86003);
inline constexpr ZQ_Specification ZQ_QueryParmsUsers = ZQ_Specification(86004);
inline constexpr ZQ_Specification ZQ_QueryParmsStepIds = ZQ_Specification(86005);
inline constexpr ZQ_Specification ZQ_QueryParmsJobIds = ZQ_Specification(86006);
inline constexpr ZQ_Specification ZQ_QueryParmsHosts = ZQ_Specification(86007);
inline constexpr ZQ_Specification ZQ_QueryParmsGroups = ZQ_Specification(86008);
inline constexpr ZQ_Specification ZQ_QueryParmsClasses = ZQ_Specification(86009);
inline constexpr ZQ_Specification ZQ_QueryParmsProcessIds = ZQ_Specification(86010);

inline constexpr ZQ_Specification ZQ_ControlParmsUserName = ZQ_Specification(87001);
inline constexpr ZQ_Specification ZQ_ControlParmsUserId = ZQ_Specification(87002);
inline constexpr ZQ_Specification ZQ_ControlParmsCommand = ZQ_Specification(87003);
inline constexpr ZQ_Specification ZQ_ControlParmsHosts = ZQ_Specification(87004);

class QueryParms : public CmdParms {
  public:
    static constexpr int ALL = 0x1;
    static constexpr int BY_JOB_ID = 0x2;
    static constexpr int BY_STEP_ID = 0x4;
    static constexpr int BY_USER = 0x8;
    static constexpr int BY_GROUP = 0x10;
    static constexpr int BY_CLASS = 0x20;
    static constexpr int BY_HOST = 0x40;
    static constexpr int BY_PROCESS_ID = 0x400;

    int sub_type() const override { return ZQ_TYPE_QUERY_PARMS; }
    const char *type_name() const override { return "QueryParms"; }

    int flags = 0;
    std::vector<string> users;
    std::vector<string> stepIds;
    std::vector<string> jobIds;
    // The resource manager's selections: job managers (or machines),
    // step groups and step classes.
    std::vector<string> hosts;
    std::vector<string> groups;
    std::vector<string> classes;
    // Process ids in decimal: an execution daemon answers with the step
    // each process belongs to.
    std::vector<string> processIds;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);
};

class ControlParms : public CmdParms {
  public:
    int sub_type() const override { return ZQ_TYPE_CONTROL_PARMS; }
    const char *type_name() const override { return "ControlParms"; }

    std::vector<string> hosts;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);
};
