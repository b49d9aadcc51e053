// ZqResource: a consumable resource of a machine (ConsumableCpus,
// ConsumableMemory ...): its name, the initial amount the machine offers,
// the current (free) amount, and its flag word.
#pragma once

#include <cstdint>

#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_RESOURCE = 52;

inline constexpr ZQ_Specification ZQ_ResourceName = ZQ_Specification(25301);
inline constexpr ZQ_Specification ZQ_ResourceInitial = ZQ_Specification(25302);
inline constexpr ZQ_Specification ZQ_ResourceCurrent = ZQ_Specification(25303);
inline constexpr ZQ_Specification ZQ_ResourceFlags = ZQ_Specification(25304);

class ZqResource : public Context {
  public:
    // Bits of the flag word.
    static constexpr int CHANGED = 0x1;
    // The amount is the reserved word ALL (every unit the machine has).
    static constexpr int ALL = 0x2;

    ZqResource() = default;
    ZqResource(const string &resource, int64_t amount)
        : name(resource), initial(amount), current(amount) {}

    int sub_type() const override { return ZQ_TYPE_RESOURCE; }
    const char *type_name() const override { return "ZqResource"; }

    string name;
    int64_t initial = 0;
    int64_t current = 0;
    int flags = 0;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    template <class F>
    int forEachField(F &&f);
};
