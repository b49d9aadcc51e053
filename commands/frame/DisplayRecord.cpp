/*
 * Lays out table cells from a column record whose width carries two facts: its size, and by its
 * sign whether long text is cut. Columns have to be widened before anything is printed, since
 * cells and separators take the width as it stands at the call.
 */
#include "commands/frame/DisplayRecord.h"

#include <cstdlib>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"

void set_disp_rec(DISPLAY_RECORD *rec, const char *header, int set, int number, int width) {
    rec->header = header;
    rec->set = set;
    rec->number = number;
    rec->width = width;
}

void resize_disp_rec(DISPLAY_RECORD *rec, int n) {
    const int want = std::abs(n);
    if (std::abs(rec->width) >= want) return;
    // A width of 0 turns positive here, so a column that printed its text whole now cuts at the
    // new width.
    rec->width = rec->width < 0 ? -want : want;
}

void resize_disp_rec(DISPLAY_RECORD *rec, const char *text) {
    resize_disp_rec(rec, text ? static_cast<int>(std::strlen(text)) : 0);
}

const char *disp_rec_header(const DISPLAY_RECORD *rec) {
    return Catalog::text(rec->set, rec->number, rec->header);
}

void print_with_width(string &out, const DISPLAY_RECORD *rec, const char *text, int right) {
    const char *const t = text ? text : "";
    const char *const align = right ? "" : "-";
    // The format is itself formatted: width 5 gives "%-5.5s", -5 gives "%-5s", and right alignment
    // drops the minus.
    string format;
    if (rec->width > 0)
        format = string::format("%%%s%d.%ds", align, rec->width, rec->width);
    else if (rec->width < 0)
        format = string::format("%%%s%ds", align, -rec->width);
    else
        format = string("%s");
    out = string::format(format.c_str(), t);
}

void print_separator(string &out, const DISPLAY_RECORD *rec, const char *unit) {
    const int count = std::abs(rec->width) > 0 ? std::abs(rec->width) : 1;
    out = string();
    for (int i = 0; i < count; ++i) out += unit;
}
