// Field-by-field comparisons of model objects for the tests (GoogleTest
// expectations naming the field that differs).
#pragma once

#include "runtime/model/Job.h"

namespace model_compare {

// Every field of the two elements' values, nested arrays included.
bool sameElement(Element *a, Element *b);

void expectSameMachine(ZqMachine &expected, ZqMachine &actual);
void expectSameStatus(Status &expected, Status &actual);
void expectSameStep(Step &expected, Step &actual);
void expectSameCredential(Credential *expected, Credential *actual);
void expectSameJob(Job &expected, Job &actual);

}  // namespace model_compare
