#include "runtime/model/JobKeys.h"

JobKeys::~JobKeys() {
    while (int *key = duplicates_.delete_first()) delete key;
}
