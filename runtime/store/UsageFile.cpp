/*
 * Stores one element as a single record in a file of its own and reads it back. Writing encodes in
 * memory first, then clears a foreign entry from the name, and only then replaces the file, so a
 * failed encoding leaves the disk untouched. Reading opens with the ownership check, takes the
 * content out of its sealed form and then decodes the record. A step id refused at construction
 * makes both answer IO_ERROR before the path is used.
 */
#include "runtime/store/UsageFile.h"

#include <fcntl.h>

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/Element.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/SealedFile.h"
#include "runtime/store/StatusFile.h"
#include "runtime/store/StepFileEntry.h"
#include "runtime/stream/ZqStream.h"

UsageFile::UsageFile(const string &directory, const string &stepId, mode_t mode)
    : path_(fileName(directory, stepId)), mode_(mode), valid_(StatusFile::validStepId(stepId)) {
    if (!valid_)
        dprintfx(D::ALWAYS, "UsageFile: refusing step id \"%s\" as a file name.\n", stepId.c_str());
}

string UsageFile::fileName(const string &directory, const string &stepId) {
    return StatusFile::stepFileName(directory, kPrefix, stepId);
}

int UsageFile::fileWrite(Element &usage) {
    if (!valid_) return IO_ERROR;
    auto s = NetRecordStream::overMemory();
    s->encode();
    if (!s->route(&usage) || !s->endofrecord(1)) return IO_ERROR;
    // The rename replaces any other entry but a directory: what someone
    // else put at the name goes first.
    if (StepFileEntry::removeForeign(path_) == StepFileEntry::Kind::Foreign) return IO_ERROR;
    // As the status file: atomic, not synced.
    return SealedFile::write(path_, s->buffer(), mode_, nullptr, true,
                             SealedFile::Lasting::Atomic) == SealedFile::Result::Ok
               ? OK
               : IO_ERROR;
}

int UsageFile::fileRead(Element &usage) const {
    if (!valid_) return IO_ERROR;
    FileDesc file(StepFileEntry::open(path_, O_RDONLY));
    if (!file.isOpen()) {
        // This must still be the errno of StepFileEntry::open, so nothing that can change it may
        // come in between.
        if (errno == ENOENT) return ABSENT;
        if (errno == EPERM)
            dprintfx(D::ALWAYS, "UsageFile: %s is not a file of this daemon and is not read.\n",
                     path_.c_str());
        return IO_ERROR;
    }
    std::vector<char> content;
    switch (SealedFile::readFd(file.fd(), content)) {
        case SealedFile::Result::Ok:
            break;
        case SealedFile::Result::Damaged:
            dprintfx(D::ALWAYS, "UsageFile: %s is damaged and is not read.\n", path_.c_str());
            return IO_ERROR;
        case SealedFile::Result::Missing:
        case SealedFile::Result::IoError:
            return IO_ERROR;
    }
    auto s = NetRecordStream::overMemory(std::move(content));
    s->decode();
    Element *into = &usage;
    // The content passed the damage check above, so a failure here means intact bytes of another
    // form: UNREADABLE, not IO_ERROR.
    return s->skiprecord() && Element::route_decode(*s, into) ? OK : UNREADABLE;
}
