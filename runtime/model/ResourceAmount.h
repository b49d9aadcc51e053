// ResourceAmount<T>: an amount of a resource of one holder (a machine's
// CPUs, say) as the scheduling sees it: the real amount, the amount the
// holder requires, and one virtual amount per planning step ("virtual
// space"; space 0 is the present). The holder's VirtualSpaceContext says
// which spaces are current and last and which slot of the virtual amounts
// each space uses; all amounts of a holder share it. The connotation says
// whether the amounts count what is free (0) or what is used (any other
// value), which decides whether a bound over spaces is the smaller or the
// larger amount and how a requirement moves the amounts.
#pragma once

#include <algorithm>
#include <vector>

#include "lib/Vector.h"
#include "runtime/base/String.h"

struct VirtualSpaceContext {
    int currentSpace = 0;
    int lastSpace = 0;
    int spaceCount = 1;
    // The slot of each space (a space without an entry has slot -1, which
    // reads and writes slot 0).
    std::vector<int> slotOfSpace{0};

    int slot(int space) const {
        return space >= 0 && space < static_cast<int>(slotOfSpace.size()) ? slotOfSpace[space]
                                                                          : -1;
    }
};

template <class T>
class ResourceAmount {
  public:
    enum _amount_connotation { FREE = 0, USED = 1 };

    explicit ResourceAmount(const VirtualSpaceContext *context, T realAmount = T(),
                            T required = T())
        : spaceContext(context), real(realAmount), requirement(required), virtualAmounts(0, 5) {}

    ResourceAmount &operator=(const ResourceAmount &other) {
        if (this == &other) return *this;
        spaceContext = other.spaceContext;
        real = other.real;
        virtualAmounts = other.virtualAmounts;
        requirement = other.requirement;
        connotation = other.connotation;
        return *this;
    }
    ResourceAmount(const ResourceAmount &other) : virtualAmounts(0, 5) { *this = other; }
    virtual ~ResourceAmount() = default;

    // "cVS:<cur> Real:<real> Req:<requirement>" and " V<slot>:<amount>" for
    // every space.
    virtual operator string() const {
        string text = string::format("cVS:%d Real:%d Req:%d", cur(), static_cast<int>(real),
                                     static_cast<int>(requirement));
        for (int i = 0; i < spaceContext->spaceCount; ++i) {
            const int s = spaceContext->slot(i);
            text += string::format(" V%d:%d", s, static_cast<int>(readSlot(s)));
        }
        return text;
    }

    virtual int testVirtual(const T &amount, const T &limit) const {
        int failed;
        return testVirtual(amount, limit, failed);
    }
    // 1 when the amount fits the current space and every later space up to
    // the last (bounded as they go), else 0 with the first space it does
    // not fit.
    virtual int testVirtual(const T &amount, const T &limit, int &failedSpace) const {
        failedSpace = -1;
        T v = slotOf(cur());
        if (!fits(v, amount, limit)) {
            failedSpace = cur();
            return 0;
        }
        for (int i = cur() + 1; i <= last(); ++i) {
            v = boundByAmountConnotation(v, slotOf(i));
            if (!fits(v, amount, limit)) {
                failedSpace = i;
                return 0;
            }
        }
        return 1;
    }

    virtual const T &getReal() const { return real; }
    virtual T getVirtual() const {
        return cur() == last() ? getVirtual(cur()) : getVirtual(cur(), last());
    }
    virtual T getVirtual(const int &space) const { return slotOf(space); }
    virtual T getVirtual(const int &from, const int &to) const {
        T v = slotOf(from);
        for (int i = from + 1; i <= to; ++i) v = boundByAmountConnotation(v, slotOf(i));
        return v;
    }
    virtual T getBoundedAmountRequirement() const { return requirement < T() ? T() : requirement; }
    virtual const T &getAmountRequirement() const { return requirement; }

    virtual void increaseReal(const T &x) { increaseReal(x, last()); }
    virtual void increaseReal(const T &x, const int &lastSpace) {
        real += x;
        for (int i = 0; i <= lastSpace; ++i) slotRef(i) += x;
    }
    virtual void decreaseReal(const T &x) { decreaseReal(x, last()); }
    virtual void decreaseReal(const T &x, const int &lastSpace) {
        real -= x;
        for (int i = 0; i <= lastSpace; ++i) slotRef(i) -= x;
    }
    virtual void setReal(const T &x) { setReal(x, last()); }
    virtual void setReal(const T &x, const int &lastSpace) {
        real = x;
        for (int i = 0; i <= lastSpace; ++i) slotRef(i) = x;
    }
    virtual void increaseVirtual(const T &x) { increaseVirtual(x, cur(), last()); }
    virtual void increaseVirtual(const T &x, const int &from, const int &to) {
        for (int i = from; i <= to; ++i) slotRef(i) += x;
    }
    virtual void decreaseVirtual(const T &x) { decreaseVirtual(x, cur(), last()); }
    virtual void decreaseVirtual(const T &x, const int &from, const int &to) {
        for (int i = from; i <= to; ++i) slotRef(i) -= x;
    }
    // Space i starts again from space i - 1 (space 0 from the real amount).
    virtual void resetVirtual(const int &space) {
        const T from = space == 0 ? real : slotOf(space - 1);
        slotRef(space) = from;
    }

    virtual void increaseVirtualResourcesByRequirements() {
        const T r = getBoundedAmountRequirement();
        connotation == FREE ? increaseVirtual(r) : decreaseVirtual(r);
    }
    virtual void decreaseVirtualResourcesByRequirements() {
        const T r = getBoundedAmountRequirement();
        connotation == FREE ? decreaseVirtual(r) : increaseVirtual(r);
    }
    virtual void increaseRealResourcesByRequirements() {
        const T r = getBoundedAmountRequirement();
        connotation == FREE ? increaseReal(r) : decreaseReal(r);
    }
    virtual void decreaseRealResourcesByRequirements() {
        const T r = getBoundedAmountRequirement();
        connotation == FREE ? decreaseReal(r) : increaseReal(r);
    }
    virtual void resetRequirement() { requirement = T(); }
    virtual void increaseRequirement(const T &x) { requirement += x; }
    virtual void decreaseRequirement(const T &x) { requirement -= x; }
    virtual void setAmountConnotation(const _amount_connotation &c) { connotation = c; }
    // The smaller amount for free amounts, the larger for used ones.
    virtual T boundByAmountConnotation(const T &a, const T &b) const {
        return connotation == FREE ? std::min(a, b) : std::max(a, b);
    }

  private:
    int cur() const { return spaceContext->currentSpace; }
    int last() const { return spaceContext->lastSpace; }
    bool fits(const T &v, const T &amount, const T &limit) const {
        return connotation == FREE ? v - amount >= limit : limit >= v + amount;
    }
    // Reads never grow the vector: a slot outside it reads slot 0.
    T readSlot(int s) const {
        if (s < 0 || s >= virtualAmounts.capacity()) s = 0;
        return virtualAmounts.capacity() > 0 ? virtualAmounts[s] : T();
    }
    T slotOf(int space) const { return readSlot(spaceContext->slot(space)); }
    T &slotRef(int space) { return virtualAmounts[spaceContext->slot(space)]; }

    const VirtualSpaceContext *spaceContext;
    T real;
    T requirement;
    SimpleVector<T> virtualAmounts;
    _amount_connotation connotation = FREE;
};
