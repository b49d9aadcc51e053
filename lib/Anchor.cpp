// Defines one global integer, initially zero, with external linkage.
int tarvexLibAnchor = 0;
