/*
 * Turns the CPU inventory's state into elements and back, one field code at a time. fetch builds
 * integer arrays from the managers' sets, and store checks such an array in full before it changes
 * a manager. copyFrom chains the two, so it copies just what the fields carry: other data of the
 * managers, such as a CPU limit, stays as it was. The nodes and cores that store makes come from
 * the factories registered in this process.
 */
#include "runtime/cpu/CpuInventory.h"

#include <vector>

#include "runtime/model/Element.h"

namespace {
// items holds the leading ints of a row, if any, and the CPUs follow in ascending order: MCM id 2,
// node 0 and CPUs 8 and 9 give [2, 0, 8, 9].
Element *cpuList(const BitArray &cpus, std::vector<Element *> items = {}) {
    for (int cpu : cpus.bits()) items.push_back(Element::allocate_int(cpu));
    return Element::allocate_array(std::move(items));
}

// The ints of an array element; false when it is not an array of ints.
bool readInts(const Element &e, std::vector<int> &out) {
    std::vector<Element *> *items = nullptr;
    if (!const_cast<Element &>(e).to_vector(items)) return false;
    out.clear();
    for (Element *item : *items) {
        int v = 0;
        // The type is tested as well as the result of to_int, so an element of another type fails
        // even if to_int could convert it.
        if (!item || item->type() != ZQ_TYPE_INT || !item->to_int(v)) return false;
        out.push_back(v);
    }
    return true;
}

// The CPUs from index first on; false when one is not a CPU number.
bool readCpus(const std::vector<int> &ints, size_t first, BitArray &out) {
    out.clearAll();
    for (size_t i = first; i < ints.size(); ++i)
        if (!out.set(ints[i])) return false;
    return true;
}

// The rows of an array of arrays of ints, each with at least lead ints.
bool readRows(const Element &e, size_t lead, std::vector<std::vector<int>> &rows) {
    std::vector<Element *> *items = nullptr;
    if (!const_cast<Element &>(e).to_vector(items)) return false;
    rows.clear();
    for (Element *item : *items) {
        std::vector<int> row;
        if (!item || !readInts(*item, row) || row.size() < lead) return false;
        // This set is thrown away. It proves that every CPU number of the row fits, so store can
        // fill the real sets later without testing readCpus again. A row of just lead ints passes
        // and means no CPUs.
        BitArray check;
        if (!readCpus(row, lead, check)) return false;
        rows.push_back(std::move(row));
    }
    return true;
}
}  // namespace

CpuInventory::CpuInventory()
    : cpu_(CpuManager::allocate()), mcm_(McmManager::allocate()), pcore_(PCoreManager::allocate()) {}

bool CpuInventory::isField(ZQ_Specification spec) {
    return spec == ZQ_MachineAvailableCpus || spec == ZQ_MachineMcms ||
           spec == ZQ_MachineSmtBootState || spec == ZQ_MachineSmtState ||
           spec == ZQ_MachinePCores;
}

Element *CpuInventory::fetch(ZQ_Specification spec) const {
    if (spec == ZQ_MachineAvailableCpus) return cpuList(cpu_->availCpusBArray());
    if (spec == ZQ_MachineSmtState) return Element::allocate_int(smtState);
    if (spec == ZQ_MachineSmtBootState) return Element::allocate_int(smtBootState);
    std::vector<Element *> rows;
    if (spec == ZQ_MachineMcms) {
        for (const auto &m : mcm_->mcms())
            rows.push_back(cpuList(m->cpus, {Element::allocate_int(m->id()),
                                             Element::allocate_int(m->physicalId)}));
        return Element::allocate_array(std::move(rows));
    }
    if (spec == ZQ_MachinePCores) {
        for (const auto &c : pcore_->cores())
            rows.push_back(cpuList(c->cpus, {Element::allocate_int(c->id())}));
        return Element::allocate_array(std::move(rows));
    }
    return nullptr;
}

int CpuInventory::store(ZQ_Specification spec, const Element &value) {
    if (spec == ZQ_MachineSmtState || spec == ZQ_MachineSmtBootState) {
        int v = 0;
        // The bounds keep the cast below within the enumerators, 0 to 3; a value of 4 returns 0.
        if (!value.to_int(v) || v < SMT_OFF || v > SMT_PARTIAL) return 0;
        (spec == ZQ_MachineSmtState ? smtState : smtBootState) = static_cast<SmtStateType>(v);
        return 1;
    }
    if (spec == ZQ_MachineAvailableCpus) {
        std::vector<int> ints;
        BitArray cpus;
        if (!readInts(value, ints) || !readCpus(ints, 0, cpus)) return 0;
        cpu_->availCpusBArray(cpus);
        return 1;
    }
    std::vector<std::vector<int>> rows;
    if (spec == ZQ_MachineMcms) {
        if (!readRows(value, 2, rows)) return 0;
        // The whole value has passed by now, so a malformed one cannot cost the nodes held.
        // Pointers to the old nodes are invalid from here on.
        mcm_->mcms().clear();
        for (const auto &row : rows) {
            std::unique_ptr<ZqMcm> m(ZqMcm::allocate(row[0]));
            m->physicalId = row[1];
            readCpus(row, 2, m->cpus);
            mcm_->mcms().push_back(std::move(m));
        }
        return 1;
    }
    if (spec == ZQ_MachinePCores) {
        if (!readRows(value, 1, rows)) return 0;
        pcore_->cores().clear();
        for (const auto &row : rows) {
            // The field carries no thread count, so the factory is given 0.
            std::unique_ptr<ZqPCore> c(ZqPCore::allocate(row[0], 0));
            readCpus(row, 1, c->cpus);
            pcore_->cores().push_back(std::move(c));
        }
        return 1;
    }
    return 0;
}

void CpuInventory::copyFrom(const CpuInventory &other) {
    for (ZQ_Specification spec :
         {ZQ_MachineAvailableCpus, ZQ_MachineMcms, ZQ_MachineSmtBootState, ZQ_MachineSmtState,
          ZQ_MachinePCores}) {
        // The codes listed are the ones fetch knows, so its null return for other codes does not
        // arise here.
        ElementHolder value(other.fetch(spec));
        store(spec, *value.get());
    }
    smtBootState = other.smtBootState;
}
