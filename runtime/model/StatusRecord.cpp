#include "runtime/model/Status.h"
#include "runtime/store/StatusFile.h"

int Status::saveStatus(StatusFile &file) {
    return file.saveElement(kStatusFileItem, *this);
}

int Status::restoreStatus(const StatusFile &file) {
    // The stored record is read into a scratch object first, so that a
    // damaged one leaves this status as it was.
    Status stored;
    int rc = file.restoreElement(kStatusFileItem, stored);
    if (rc != StatusFile::OK) return rc;
    update(stored);
    return StatusFile::OK;
}
