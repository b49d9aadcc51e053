/*
 * Builds record keys as a kind byte followed by big-endian numbers or a name, and takes the
 * numeric ones apart again. putAt and get are the two halves of the number format and must stay in
 * step, as stored keys depend on it.
 */
#include "runtime/store/QueueKey.h"

#include <cstring>

namespace QueueKey {
namespace {

// One kind byte and four of job number come first: step(1, 2) is 'S', 0 0 0 1, 0 0 0 2.
constexpr size_t kStepNumberAt = 5;

void putAt(Key &k, size_t at, int v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (size_t i = 0; i < 4; ++i) k[at + i] = static_cast<char>((u >> (24 - 8 * i)) & 0xff);
}

int get(const Key &k, size_t at) {
    uint32_t u = 0;
    for (size_t i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(k[at + i]);
    return static_cast<int>(u);
}

}  // namespace

Key header() {
    return Key{kHeader};
}

Key checkpoint() {
    return Key{kCheckpoint};
}

Key job(int jobKey) {
    Key k(5);
    k[0] = kJob;
    putAt(k, 1, jobKey);
    return k;
}

Key step(int jobKey, int stepNumber) {
    Key k(9);
    k[0] = kStep;
    putAt(k, 1, jobKey);
    putAt(k, kStepNumberAt, stepNumber);
    return k;
}

Key stepsOf(int jobKey) {
    // Ends just before the step number, so stepOf rejects it by its length.
    Key k(kStepNumberAt);
    k[0] = kStep;
    putAt(k, 1, jobKey);
    return k;
}

void renumberStep(Key &stepKey, int stepNumber) {
    // The key must already have 9 bytes; putAt checks no bounds.
    putAt(stepKey, kStepNumberAt, stepNumber);
}

Key named(char kind, const string &name) {
    Key k(1 + static_cast<size_t>(name.length()));
    k[0] = kind;
    std::memcpy(k.data() + 1, name.c_str(), static_cast<size_t>(name.length()));
    return k;
}

char kindOf(const Key &key) {
    return key.empty() ? '\0' : key[0];
}

bool jobOf(const Key &key, int &jobKey) {
    if (key.size() != 5 || key[0] != kJob) return false;
    jobKey = get(key, 1);
    return true;
}

bool stepOf(const Key &key, int &jobKey, int &stepNumber) {
    if (key.size() != 9 || key[0] != kStep) return false;
    jobKey = get(key, 1);
    stepNumber = get(key, kStepNumberAt);
    return true;
}

}  // namespace QueueKey
