#include "runtime/model/Status.h"
#include "runtime/store/StatusFile.h"

int Status::saveStatus(StatusFile &file) {
    return file.saveElement(StatusFile::kStatusItem, *this);
}

int Status::restoreStatus(const StatusFile &file) {
    // The stored record is read into a scratch object first, so that a
    // damaged one leaves this status as it was.
    Status stored;
    int rc = file.restoreElement(StatusFile::kStatusItem, stored);
    if (rc != StatusFile::OK) return rc;
    update(stored);
    return StatusFile::OK;
}
