// Signatures of this system's signed messages (SHA-256 with the machine's
// key, ECDSA P-256 as its material makes them) and the age check of a
// message that carries its issue time.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace Signature {
constexpr size_t kMaxBytes = 512;

// Appends the length (2 bytes) and the signature over all of out; false
// when it cannot be made.
bool append(EVP_PKEY *key, std::vector<char> &out);
// Whether sig is key's signature over data.
bool valid(EVP_PKEY *key, const char *data, size_t n, const char *sig, size_t sigLen);

enum class Age { Fresh, Future, Expired };
// A message issued at issued (seconds), seen at now: dated more than
// skewSeconds ahead, older than validSeconds, or fresh. Without overflow
// whatever the two clocks say.
Age ageOf(int64_t issued, time_t now, int validSeconds, int skewSeconds);
// The time until which a fresh message must be remembered.
time_t expiryOf(int64_t issued, int validSeconds);
}  // namespace Signature
