/*
 * Stores elements in file-backed queues and checks what scans, lookups and counters give back. Two
 * of the tests write through one queue object, let it go out of scope and open the same path
 * again, so what they then read has come from the file. A small reservation type, registered with
 * the context factory before the tests run, gives the queue something it can encode and later
 * rebuild. Scans pass each element to a callback, and the callbacks here release what they are
 * given.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/Status.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/store/ReservationQueue.h"
#include "runtime/stream/ZqStream.h"

namespace {

constexpr int kNoteReservationType = 9811;
constexpr ZQ_Specification kNote = static_cast<ZQ_Specification>(981101);

// A reservation that routes one text field, standing in for the model's
// routed reservation.
class NoteReservation : public Reservation {
  public:
    explicit NoteReservation(const string &id = string(), const string &n = string())
        : Reservation(id), note(n) {}
    // The same number is registered with ContextFactory below, which is how a record read back
    // becomes this class again.
    int sub_type() const override { return kNoteReservationType; }
    int encode(ZqStream &s) override { return route_variable(s, kNote); }
    Element *fetch(ZQ_Specification spec) override {
        return spec == kNote ? Element::allocate_string(note) : nullptr;
    }
    // The element is released whether or not its specification is known, and the text is taken out
    // of it first.
    int insert(ZQ_Specification spec, Element *v) override {
        if (spec == kNote) v->to_string(note);
        v->deallocate();
        return 1;
    }
    string note;
};

// Runs during static initialization, so the allocator is in place before a test decodes a record.
// Only this side effect matters, not the value.
[[maybe_unused]] const bool registered = [] {
    ContextFactory::add_context_allocator(kNoteReservationType,
                                          []() -> Context * { return new NoteReservation; });
    return true;
}();

// The cast is unchecked, so every reservation the scan hands out must be a NoteReservation. The
// text is copied before the element is released.
std::vector<std::string> notes(ReservationQueue &q) {
    std::vector<std::string> out;
    q.scan([&](Reservation *r) {
        out.push_back(static_cast<NoteReservation *>(r)->note.c_str());
        r->deallocate();
        return 0;
    });
    return out;
}

TEST(ReservationQueue, ReservationsByIdWithTheirOwnNumbers) {
    TempDir dir;
    string path = dir.file("reservation_queue");
    {
        ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr);
        NoteReservation b("host.r.2", "second"), a("host.r.1", "first");
        // Stored in reverse order of id, so reading "first" before "second" later cannot come from
        // the order of storing.
        EXPECT_EQ(q.store(b), 0);
        EXPECT_EQ(q.store(a), 0);
        EXPECT_EQ(q.getCluster(), 1);
        // The next number handed out is one above this: getCluster gives 41 once the queue is
        // reopened.
        EXPECT_EQ(q.setCluster(40), 0);
        b.note = "second, changed";
        EXPECT_EQ(q.update(b), 0);
        NoteReservation c("host.r.3", "never stored");
        // Cleared so that the ENOENT below can only come from this update, which must not add a
        // missing record.
        errno = 0;
        EXPECT_EQ(q.update(c), -1);
        EXPECT_EQ(errno, ENOENT);
        NoteReservation unnamed;
        EXPECT_EQ(q.store(unnamed), -1);
    }
    ReservationQueue q(path.c_str(), O_RDWR, 0660, nullptr);
    EXPECT_EQ(notes(q), (std::vector<std::string>{"first", "second, changed"}));
    EXPECT_EQ(q.getCluster(), 41);
    EXPECT_EQ(q.eliminate("host.r.1"), 0);
    EXPECT_EQ(q.eliminate("host.r.9"), 0) << "nothing to remove is not a failure";
    UiList<Reservation> all;
    // Two were stored and one eliminated. The caller releases what scan_all puts in the list.
    EXPECT_EQ(q.scan_all(all), 1);
    while (Reservation *r = all.delete_first()) r->deallocate();
}

// A queue that can put any element under a reservation's name, as a file
// written by something else could hold.
class AnyObjectQueue : public ReservationQueue {
  public:
    using ReservationQueue::ReservationQueue;
    int storeAny(const string &name, Element &e) {
        return storeNamed("storeAny", QueueKey::kReservation, name, e);
    }
};

TEST(ReservationQueue, ARecordOfAnotherKindIsCountedNotHandedOut) {
    TempDir dir;
    string path = dir.file("reservation_queue");
    AnyObjectQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr);
    NoteReservation a("host.r.1", "kept");
    Status notAReservation;
    ASSERT_EQ(q.store(a), 0);
    ASSERT_EQ(q.storeAny("host.r.2", notAReservation), 0);
    // The Status must be held back before the callback, because notes casts without looking at the
    // type.
    EXPECT_EQ(notes(q), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(q.damagedRecords(), 1);
}

TEST(FairShareQueue, EntriesByNameStoredRemovedAndCleared) {
    TempDir dir;
    string path = dir.file("fair_share_queue");
    {
        FairShareQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr);
        for (const char *name : {"carol", "alice", "bob"}) {
            Status s;
            // The code is the length of the name, so "alice" must come back with 5.
            s.setCompletionCode(static_cast<int>(strlen(name)));
            EXPECT_EQ(q.store(name, s), 0);
        }
        EXPECT_EQ(q.remove("bob"), 0);
    }
    FairShareQueue q(path.c_str(), O_RDWR, 0660, nullptr);
    std::map<std::string, int> found;
    std::vector<std::string> order;
    EXPECT_EQ(q.scan([&](const string &name, Element *data) {
        order.push_back(name.c_str());
        auto *s = dynamic_cast<Status *>(data);
        // An element of another type is recorded as -1, which no name's length can equal.
        found[name.c_str()] = s ? s->completionCode() : -1;
        data->deallocate();
        return 0;
    }),
              2);
    EXPECT_EQ(order, (std::vector<std::string>{"alice", "carol"}));
    EXPECT_EQ(found["alice"], 5);
    EXPECT_EQ(q.clear(), 0);
    EXPECT_EQ(q.scan([](const string &, Element *d) {
        d->deallocate();
        return 0;
    }),
              0);
    EXPECT_EQ(q.getCluster(), 1) << "clearing the entries leaves the queue's own record";
}

}  // namespace
