// The central manager's modification of job steps (JobModify): the steps
// to change and, per change, a modify-type word and the value it takes.
// The record owns its values.
#pragma once

#include <vector>

#include "runtime/model/CmdParms.h"

inline constexpr int ZQ_TYPE_MODIFY_PARMS = 88;

inline constexpr ZQ_Specification ZQ_ModifyParmsStepIds = ZQ_Specification(88001);
inline constexpr ZQ_Specification ZQ_ModifyParmsTypes = ZQ_Specification(88002);
inline constexpr ZQ_Specification ZQ_ModifyParmsValues = ZQ_Specification(88003);

class ZqModifyParms : public CmdParms {
  public:
    // Bound on the changes one record may carry.
    static constexpr int kMaxChanges = 1024;

    ZqModifyParms() = default;
    ~ZqModifyParms() override;
    ZqModifyParms(const ZqModifyParms &) = delete;
    ZqModifyParms &operator=(const ZqModifyParms &) = delete;

    int sub_type() const override { return ZQ_TYPE_MODIFY_PARMS; }
    const char *type_name() const override { return "ZqModifyParms"; }

    std::vector<string> stepIds;
    std::vector<int> types;
    // One per type, in the same order; owned.
    std::vector<Element *> values;

    // Appends a change, taking value.
    void add(int type, Element *value);

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
};
