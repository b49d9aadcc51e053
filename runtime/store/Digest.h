// SHA-256 digests (OpenSSL) that seal stored records and files, so that a
// torn or damaged one is recognised before anything decodes it.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

using Digest = std::array<unsigned char, 32>;

struct DigestPart {
    const void *data;
    size_t length;
};

// The digest of the parts taken one after the other; false only when
// OpenSSL fails.
bool digestOf(std::initializer_list<DigestPart> parts, Digest &out);
