// The package of the CPU the calling thread runs on, from the processor's
// CPUID instruction (x86 processors of the two vendors named below only).
#include <cstdio>

#include "runtime/base/Log.h"
#include "startd/StartdLinuxCpuAffinity.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {
constexpr uint64_t kAffinityOrGeneral = 0x4000020000ULL;
// CPUID leaf 0 returns the first four vendor letters in EBX, lowest byte first: 0x41 is 'A', 0x75
// 'u', 0x74 't', 0x68 'h'.
constexpr unsigned kAuth = 0x68747541;  // "Auth"
constexpr unsigned kGenu = 0x756E6547;  // "Genu"
}  // namespace

// Hands back EAX and EBX only. On other architectures both are 0, which matches neither vendor, so
// getAPIC returns -1 there.
void GETCPUID(unsigned leaf, unsigned *eax, unsigned *ebx, unsigned subleaf) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    *eax = a;
    *ebx = b;
#else
    (void)leaf;
    (void)subleaf;
    *eax = 0;
    *ebx = 0;
#endif
}

// Sets logical only for a supported vendor. When it returns -1 the caller's value is untouched, so
// the caller must initialise it.
int getAPIC(int &logical) {
    static const char *const label = "int StartdLinuxCpuAffinity::getAPIC(int&)";
    unsigned eax = 0, ebx = 0;
    GETCPUID(0, &eax, &ebx, 0);
    if (ebx == kAuth) {
        dprintfx(kAffinityOrGeneral,
                 "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n", label,
                 ebx, eax);
    } else if (ebx == kGenu) {
        std::fputs("This is a GenuineIntel Processor\n", stdout);
        dprintfx(kAffinityOrGeneral,
                 "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n", label,
                 ebx, eax);
    } else {
        dprintfx(D::ALWAYS,
                 "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n",
                 label, ebx, eax);
        return -1;
    }
    GETCPUID(1, &eax, &ebx, 0);
    // In leaf 1, EBX holds the logical CPU count in bits 16-23 and the initial APIC id in bits
    // 24-31: 0x0B040800 gives 4 and 11.
    logical = static_cast<int>((ebx >> 16) & 0xFF);
    const int apic = static_cast<int>((ebx >> 24) & 0xFF);
    dprintfx(kAffinityOrGeneral, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", label, logical,
             apic);
    return apic;
}

// The number of low APIC id bits that tell apart the logical CPUs of one package: the smallest
// shift with 1 << shift >= logical, at most 8. A count of 6 gives 3; 0 or 1 gives 0.
int physicalIdShift(int logical) {
    int shift = 0;
    while (shift < 8 && (1 << shift) < logical) ++shift;
    return shift;
}

int discoverPhysicalCpu() {
    static const char *const label = "int StartdLinuxCpuAffinity::discoverPhysicalCpu()";
    int logical = 0;
    const int apic = getAPIC(logical);
    dprintfx(kAffinityOrGeneral,
             "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT "
             "is 0x%x\n",
             label, logical, apic, 0xFF, 0);
    // With logical 4 and APIC id 11 the shift is 2, the mask 0xFC, the package 11 >> 2 = 2 and the
    // CPU within it 11 & 3 = 3. The mask is only logged; the package comes from the shift.
    const int shift = physicalIdShift(logical);
    const int mask = (0xFF << shift) & 0xFF;
    dprintfx(kAffinityOrGeneral,
             "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT "
             "is 0x%x\n",
             label, logical, apic, mask, shift);
    // An arithmetic shift: -1 stays -1.
    const int package = apic >> shift;
    dprintfx(kAffinityOrGeneral, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", label,
             apic & ((1 << shift) - 1), package);
    return package;
}
