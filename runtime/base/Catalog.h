// The message catalog "tarv.cat", opened once with catopen and read by set
// and number. The built-in text is the fallback for every message.
#pragma once

namespace Catalog {
// Looks for the catalog: TARV_CATALOG (a path), then NLSPATH through
// catopen, then "tarv.cat" beside the running program.
void open();
// The catalog's text for set/number, or fallback when it has none.
const char *text(int set, int number, const char *fallback);
// Closes the catalog (texts handed out become invalid); the next text()
// looks for it again, so a changed TARV_CATALOG takes effect.
void close();
}  // namespace Catalog
