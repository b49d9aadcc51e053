// Reservation: machines set aside for a time: its id, owner and group, the
// start time and duration, the machines, the users and groups that may use
// it, the steps bound to it, its state and mode, and the actual end time
// (kept under the reservation's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_RESERVATION = 100;

inline constexpr ZQ_Specification ZQ_ReservationId = ZQ_Specification(39001);
inline constexpr ZQ_Specification ZQ_ReservationOwner = ZQ_Specification(39002);
inline constexpr ZQ_Specification ZQ_ReservationGroup = ZQ_Specification(39003);
inline constexpr ZQ_Specification ZQ_ReservationStartTime = ZQ_Specification(39004);
inline constexpr ZQ_Specification ZQ_ReservationDuration = ZQ_Specification(39005);
inline constexpr ZQ_Specification ZQ_ReservationState = ZQ_Specification(39006);
inline constexpr ZQ_Specification ZQ_ReservationMode = ZQ_Specification(39007);
inline constexpr ZQ_Specification ZQ_ReservationMachines = ZQ_Specification(39008);
inline constexpr ZQ_Specification ZQ_ReservationUsers = ZQ_Specification(39009);
inline constexpr ZQ_Specification ZQ_ReservationGroups = ZQ_Specification(39010);
inline constexpr ZQ_Specification ZQ_ReservationBoundSteps = ZQ_Specification(39011);
inline constexpr ZQ_Specification ZQ_ReservationCreationTime = ZQ_Specification(39012);
inline constexpr ZQ_Specification ZQ_ReservationActualEndTime = ZQ_Specification(39013);
inline constexpr ZQ_Specification ZQ_ReservationRecurrence = ZQ_Specification(39014);
inline constexpr ZQ_Specification ZQ_ReservationLastTime = ZQ_Specification(39015);
inline constexpr ZQ_Specification ZQ_ReservationNumber = ZQ_Specification(39016);
inline constexpr ZQ_Specification ZQ_ReservationUpdateCount = ZQ_Specification(39017);
inline constexpr ZQ_Specification ZQ_ReservationCanceledOccurrences = ZQ_Specification(39018);
inline constexpr ZQ_Specification ZQ_ReservationPendingRemovals = ZQ_Specification(39019);
inline constexpr ZQ_Specification ZQ_ReservationOccurrenceMarker = ZQ_Specification(39020);

// The occurrences of a recurring reservation: one every period seconds from
// the first start.
class RecurringSchedule {
  public:
    RecurringSchedule(int64_t firstStart, int64_t period) : first_(firstStart), period_(period) {}
    // The first occurrence that starts after the given time; -1 when the
    // schedule has no period.
    int64_t nextOccurrence(int64_t after) const;
    // The index of that first occurrence after the given time (0 for the
    // first start); -1 when there is none.
    int64_t indexAfter(int64_t after) const;
    // The start of the occurrence of that index; -1 for none.
    int64_t timeAtIndex(int64_t index) const;

  private:
    int64_t first_;
    int64_t period_;
};

// The id of a reservation without its occurrence part: a reservation is
// named "<host>.<number>.r" and its occurrences by that id, ".", and the
// occurrence number ("c1.5.r.12" is occurrence 12 of "c1.5.r"); an id
// without that ending is given back whole.
string cut_occurrence_id(const string &id);
// The same, with the occurrence number (-1 for an id without one).
string cut_occurrence_id(const string &id, int &occurrence);

// The text of a reservation request's result code.
const char *reservation_rc(int code);

class Reservation : public Context {
  public:
    explicit Reservation(const string &id = string()) : id_(id) {}
    ~Reservation() override;
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;

    int sub_type() const override { return ZQ_TYPE_RESERVATION; }
    const char *type_name() const override { return "Reservation"; }

    const string &id() const { return id_; }

    // Stores the time under the reservation's lock, taken exclusively.
    void setActualReservationEndTime(int64_t time);
    int64_t actualReservationEndTime();

    string owner;
    string group;
    // Seconds since the epoch, and seconds.
    int64_t startTime = 0;
    int64_t duration = 0;
    int state = 0;
    int mode = 0;
    std::vector<string> machines;
    std::vector<string> users;
    std::vector<string> groups;
    // The ids of the steps bound to the reservation.
    std::vector<string> boundSteps;
    int64_t creationTime = 0;
    // Seconds between two occurrences; 0 for a one-time reservation.
    int64_t recurrence = 0;
    // The last time an occurrence may start; -1: occurrences for ever.
    int64_t lastTime = -1;

    // The reservation's number (the last part of its id) and how often
    // the central manager has changed it.
    int number = 0;
    int updateCount = 0;
    // Occurrences canceled, and the ones a removal under way concerns.
    std::vector<int> canceledOccurrences;
    std::vector<int> pendingRemovals;
    // -1 when a change concerns the whole reservation, else its occurrence.
    int occurrenceMarker = -1;

    bool isCanceled(int occurrence) const;

    // The occurrence the central manager last changed alone; the
    // reservation holds a reference on it.
    Reservation *firstOccurrence() const { return firstOccurrence_; }
    void setFirstOccurrence(Reservation *occurrence);

    // The reservation's own lock: shared while it is sent, exclusive while
    // its end time changes.
    Semaphore &lock() { return lock_; }

    bool isRecurring() const { return recurrence > 0; }
    RecurringSchedule schedule() const { return RecurringSchedule(startTime, recurrence); }

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);

    string id_;
    Reservation *firstOccurrence_ = nullptr;
    Semaphore lock_{1, 0};
    // Read without the lock, so that a holder of the lock (a sender that
    // encodes the reservation under it) never takes it again.
    std::atomic<int64_t> actualEndTime_{0};
};
