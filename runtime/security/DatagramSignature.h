// A datagram between machines, signed by the sending machine: the receiver
// checks the signature against the sender's pinned certificate, refuses a
// datagram dated outside a short window, and takes each nonce once only.
//
// Wire form (big-endian): "TVDG1", sender length (2) and the sender's
// machine name, send time in seconds (8), nonce (16), payload length (4)
// and the payload, then signature length (2) and the signature
// (SHA-256 with the sender's key) over everything before it.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <ctime>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/security/AuthorizedKeys.h"
#include "runtime/security/ReplayCache.h"

namespace DatagramSignature {
constexpr int kWindowSeconds = 30;
// How far ahead of the receiver's clock a sender may be.
constexpr int kClockSkewSeconds = 5;
constexpr int kNonceBytes = 16;

// The signed datagram of payload from machine; 0, or -1 with why.
int seal(const char *payload, size_t n, EVP_PKEY *key, const string &machine, time_t now,
         std::vector<char> &out, string &why);

// The payload of a received datagram and the machine that signed it; 0, or
// -1 with why (malformed, unknown machine, bad signature, stale, dated
// ahead, replayed).
int open(const char *wire, size_t n, const AuthorizedKeys &keys, ReplayCache &seen, time_t now,
         std::vector<char> &payload, string &machine, string &why);
}  // namespace DatagramSignature
