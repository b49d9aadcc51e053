/*
 * Guards the key base and its valid flag with one semaphore, so that setting a base changes both
 * together.
 */
#include "runtime/model/JobKeys.h"

JobKeys::~JobKeys() {
    while (int *key = duplicates_.delete_first()) delete key;
}

void JobKeys::setJobKeyBase(int base) {
    SemaphoreWriteGuard guard(lock_);
    base_ = base;
    valid_ = true;
}

int JobKeys::jobKeyBase() {
    SemaphoreReadGuard guard(lock_);
    return base_;
}

bool JobKeys::valid() {
    SemaphoreReadGuard guard(lock_);
    return valid_;
}
