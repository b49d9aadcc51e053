#include "runtime/model/ReturnData.h"

#include <ctime>

ReturnData::ReturnData(int rcValue) : rc(rcValue), timestamp(static_cast<int>(time(nullptr))) {}

ReturnData::~ReturnData() = default;
