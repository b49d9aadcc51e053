// RmRegistrationParms: what a scheduler's registration request (202)
// carries besides the registration: the requesting user's name and id,
// and whether it asks to be unregistered (nonzero).
#pragma once

#include "runtime/model/CmdParms.h"

inline constexpr int ZQ_TYPE_RM_REGISTRATION_PARMS = 185;

inline constexpr ZQ_Specification ZQ_RmRegistrationUserName = ZQ_Specification(18501);
inline constexpr ZQ_Specification ZQ_RmRegistrationUserId = ZQ_Specification(18502);
inline constexpr ZQ_Specification ZQ_RmRegistrationUnregister = ZQ_Specification(18503);

class RmRegistrationParms : public CmdParms {
  public:
    int sub_type() const override { return ZQ_TYPE_RM_REGISTRATION_PARMS; }
    const char *type_name() const override { return "RmRegistrationParms"; }

    int unregister = 0;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);
};
