/*
 * Sets up the single-threaded frame as kind 2; destruction adds nothing.
 */
#include "runtime/process/ApiProcess.h"

ApiProcess::ApiProcess() : ZqSingleNetProcess(2) {}

ApiProcess::~ApiProcess() = default;
