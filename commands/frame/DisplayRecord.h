// One column of a command's table: its header (the catalog's text, the
// built-in default here) and its width. A positive width W prints a text
// left-aligned in exactly W characters (padded or cut); -W pads to W but
// never cuts; 0 prints the text as it is.
#pragma once

#include "runtime/base/String.h"

struct DISPLAY_RECORD {
    const char *header = "";
    int set = 0;
    int number = 0;
    int width = 0;
};

void set_disp_rec(DISPLAY_RECORD *rec, const char *header, int set, int number, int width);
// Widens the column to at least |n| (or the text's length), keeping the sign.
void resize_disp_rec(DISPLAY_RECORD *rec, int n);
void resize_disp_rec(DISPLAY_RECORD *rec, const char *text);
// The header in the catalog's text.
const char *disp_rec_header(const DISPLAY_RECORD *rec);
// Formats text into out in the column's width; right-aligned when right
// is nonzero.
void print_with_width(string &out, const DISPLAY_RECORD *rec, const char *text, int right);
// out becomes unit repeated |width| times, at least once.
void print_separator(string &out, const DISPLAY_RECORD *rec, const char *unit);
