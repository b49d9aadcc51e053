// The starter's short answers to a spawner, read byte for byte from the
// connection (XDR records of RFC 5531 record marking), so that nothing
// after them, the task's own bytes, is taken from the connection.
#pragma once

namespace SpawnRecords {
// The first int of the next record that is not empty; false when the
// connection ends or breaks first, or the record is longer than a
// starter's answer can be.
bool readIntRecord(int fd, int &value);
}  // namespace SpawnRecords
