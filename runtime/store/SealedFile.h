// SealedFile: a small file written whole and atomically. The content is
// followed by a seal (a magic word and the SHA-256 of the content); a write
// goes to a temporary file in the same directory, is synced, put in the old
// file's place and the directory synced, so that a crash at any moment
// leaves either the old or the new content, never a mixture.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "runtime/base/String.h"

namespace SealedFile {

enum class Result { Ok, Missing, IoError, Damaged };

// How far a write is made to last: Synced survives the loss of the
// machine (the file and its directory are synced); Atomic only the end of
// the writing process (the rename alone: the old or the new content, and
// a file damaged by a lost machine is read as damaged).
enum class Lasting { Synced, Atomic };

// The largest content read back: a bound on what a damaged or hostile
// file can make a reader allocate.
constexpr size_t kMaxContent = 64u << 20;

// Replaces the file at path with content; errno is kept on failure. With
// like (the replaced file's status) the new file keeps its mode and, when
// run as root, its owner; otherwise it gets mode.
// With syncDirectory false the directory is left to the caller to sync
// (the new content is durable only once it has).
Result write(const string &path, const std::vector<char> &content, mode_t mode,
             const struct stat *like = nullptr, bool syncDirectory = true,
             Lasting lasting = Lasting::Synced);
// Creates the file with content only when no file has the name yet
// (Result::Ok, or errno EEXIST with Result::IoError).
Result create(const string &path, const std::vector<char> &content, mode_t mode,
              bool syncDirectory = true, Lasting lasting = Lasting::Synced);
// Reads the content of an open file (from its start) or of a path.
Result readFd(int fd, std::vector<char> &content);
Result read(const string &path, std::vector<char> &content);

}  // namespace SealedFile
