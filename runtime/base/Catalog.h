// The message catalog "tarv.cat", opened once with catopen and read by set
// and number. The built-in text is the fallback for every message.
#pragma once

namespace Catalog {
// Looks for the catalog: TARV_CATALOG (a path), then NLSPATH through
// catopen, then "tarv.cat" beside the running program. A program started
// set-user-id or set-group-id (real and effective ids apart) looks beside
// itself only: its caller chose its environment.
void open();
// The catalog's text for set/number, or fallback when it has none. Not for
// a format: see format().
const char *text(int set, int number, const char *fallback);
// The text to format with the arguments fallback takes: the catalog's when
// it takes arguments of the same types at the same positions, else
// fallback (so no catalog makes a format read or write what was not
// passed: no %n, no %p or %s for an int).
const char *format(int set, int number, const char *fallback);
// Closes the catalog (texts handed out become invalid); the next text()
// looks for it again, so a changed TARV_CATALOG takes effect.
void close();
}  // namespace Catalog
