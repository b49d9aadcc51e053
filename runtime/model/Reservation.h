// Reservation: machines set aside for a time; this part holds the id, the
// reservation's lock and its actual end time.
#pragma once

#include <cstdint>

#include "runtime/model/Context.h"

class Reservation : public Context {
  public:
    explicit Reservation(const string &id = string()) : id_(id) {}
    ~Reservation() override = default;

    const string &id() const { return id_; }

    // Stores the time under the reservation's lock, taken exclusively.
    void setActualReservationEndTime(int64_t time);
    int64_t actualReservationEndTime();

  private:
    string id_;
    Semaphore lock_{1, 0};
    int64_t actualEndTime_ = 0;
};
