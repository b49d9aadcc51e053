// A request to make a reservation (MakeReservation), as a client sends it
// to its job-queue daemon and that daemon forwards it to the central
// manager: what is asked for, and who asks, as the daemon fills it in.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_MAKE_RESERVATION_PARMS = 101;

inline constexpr ZQ_Specification ZQ_MakeReservationKind = ZQ_Specification(101001);
inline constexpr ZQ_Specification ZQ_MakeReservationStepId = ZQ_Specification(101002);
inline constexpr ZQ_Specification ZQ_MakeReservationBinding = ZQ_Specification(101003);
inline constexpr ZQ_Specification ZQ_MakeReservationNumber = ZQ_Specification(101004);
inline constexpr ZQ_Specification ZQ_MakeReservationHost = ZQ_Specification(101005);
inline constexpr ZQ_Specification ZQ_MakeReservationUser = ZQ_Specification(101006);
inline constexpr ZQ_Specification ZQ_MakeReservationAdministrator = ZQ_Specification(101007);
inline constexpr ZQ_Specification ZQ_MakeReservationStartTime = ZQ_Specification(101008);
inline constexpr ZQ_Specification ZQ_MakeReservationDuration = ZQ_Specification(101009);
inline constexpr ZQ_Specification ZQ_MakeReservationMachines = ZQ_Specification(101010);
inline constexpr ZQ_Specification ZQ_MakeReservationUsers = ZQ_Specification(101011);
inline constexpr ZQ_Specification ZQ_MakeReservationGroups = ZQ_Specification(101012);
inline constexpr ZQ_Specification ZQ_MakeReservationMode = ZQ_Specification(101013);
inline constexpr ZQ_Specification ZQ_MakeReservationRecurrence = ZQ_Specification(101014);

class ZqMakeReservationParms : public Context {
  public:
    // A reservation for a job step that exists already.
    static constexpr int kForJobStep = 9;

    ZqMakeReservationParms() = default;
    ~ZqMakeReservationParms() override = default;

    int sub_type() const override { return ZQ_TYPE_MAKE_RESERVATION_PARMS; }
    const char *type_name() const override { return "ZqMakeReservationParms"; }

    int kind = 0;
    string stepId;
    // The client's handle of a binding it asked for; 0 when it asked none.
    int64_t binding = 0;
    int number = 0;
    string host;
    string user;
    int administrator = 0;
    int64_t startTime = 0;
    int64_t duration = 0;
    std::vector<string> machines;
    std::vector<string> users;
    std::vector<string> groups;
    int mode = 0;
    int64_t recurrence = 0;

    // The request's fields, one line each, for the log.
    string printData() const;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;

  private:
    template <class F>
    int forEachField(F &&f);
};
