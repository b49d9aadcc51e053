// The id of a record about to be released, kept for the line logged after
// the release (the record may be gone by then): a copy on the stack when
// short, so that releasing every record at shutdown costs no allocation.
#pragma once

#include <cstring>

#include "runtime/base/String.h"

class ReleasedId {
  public:
    explicit ReleasedId(const string &id) : length_(id.length()) {
        if (length_ < static_cast<int>(sizeof stack_))
            std::memcpy(stack_, id.c_str(), static_cast<size_t>(length_) + 1);
        else
            heap_ = id;
    }
    ReleasedId(const ReleasedId &) = delete;
    ReleasedId &operator=(const ReleasedId &) = delete;
    const char *c_str() const {
        return length_ < static_cast<int>(sizeof stack_) ? stack_ : heap_.c_str();
    }

  private:
    char stack_[128];
    int length_;
    string heap_;
};
