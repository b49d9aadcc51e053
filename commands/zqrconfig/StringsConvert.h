// Regrouping of zqrconfig -c arguments into "keyword=value" texts: the
// arguments are joined with blanks and cut before each keyword, so that a
// value may span several arguments ("CLASS", "=", "a", "b" is one text).
#pragma once

// A string list (free it with freeStringList), one text per keyword, a
// text without '=' given one at its end; null when the arguments give no
// such texts (nothing, no keyword first, two '=' without a keyword between
// them, or a comparison operator where a keyword belongs). When sep is '=',
// "!=", "==", ">=" and "<=" are operators, not assignments.
char **strings_convert(char **args, char sep);
