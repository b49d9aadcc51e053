// The keys of the records in a queue file: one letter naming the record's
// kind, then the kind's fields (numbers as 4 big-endian bytes).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/String.h"

namespace QueueKey {

using Key = std::vector<char>;

constexpr char kHeader = 'H';
constexpr char kJob = 'J';
constexpr char kStep = 'S';
constexpr char kReservation = 'R';
constexpr char kFairShare = 'F';
// The generation of a checkpoint, kept by the queue's files themselves.
constexpr char kCheckpoint = 'C';

Key header();
Key checkpoint();
Key job(int jobKey);
Key step(int jobKey, int stepNumber);
// The bytes every step key of the job begins with.
Key stepsOf(int jobKey);
// Makes a step key that of another step of the same job, in place: a walk
// of a job's steps reuses one key.
void renumberStep(Key &stepKey, int stepNumber);
Key named(char kind, const string &name);

char kindOf(const Key &key);
// The numbers of a job or step key; false for another kind or length.
bool jobOf(const Key &key, int &jobKey);
bool stepOf(const Key &key, int &jobKey, int &stepNumber);

}  // namespace QueueKey
