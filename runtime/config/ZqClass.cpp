/*
 * Builds limit objects from a class's keywords; a keyword without a known resource gives null.
 */
#include "runtime/config/ZqClass.h"

ZqLimit *ZqClass::limit(Kw keyword) const {
    if (ZqLimit::resourceOf(keyword) == ZqLimit::UNKNOWN_RESOURCE) return nullptr;
    return new ZqLimit(firstValue(keyword), secondValue(keyword), ZqLimit::resourceOf(keyword));
}
