/*
 * Turns the idle time of an X display into a yes or no for each poll. While usable_ is 0,
 * checkKeyboard() goes through the connection set-up; once it is 1, active() queries the display
 * and a yes is passed to Kbdd::update_startd(). A failed query clears usable_, which sends later
 * polls back to the set-up, paced by retries_.
 */
#include "kbdd/KbddLinux.h"

#include <cerrno>
#include <cstdio>

#include "kbdd/Kbdd.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"

// Last: the X headers define macros (None, Bool, Status) the others use as
// names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {
XScreenSaverInfo *saverInfo(void *info) { return static_cast<XScreenSaverInfo *>(info); }
constexpr uint64_t kPollFlag = 0x20000;
constexpr const char *kDisplayName = ":0";
// The largest int, so that an unknown idle time can never fall below the polling interval and pass
// for activity.
constexpr int kUnknownIdle = 2147483647;

// The X library ends the process once this returns; the master starts
// the daemon again.
int x_io_error_handler(Display *) {
    dprintfx(D::ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n",
             errno);
    return 0;
}
}  // namespace

KbddLinux::~KbddLinux() {
    if (info_) XFree(info_);
}

void KbddLinux::init_x_kbdd() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    int perUpdate = c ? static_cast<int>(c->intValue(Kw::POLLS_PER_UPDATE)) : 0;
    if (perUpdate <= 0) perUpdate = 24;
    pollsPerUpdate_ = perUpdate;
    dprintfx(D::ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", perUpdate);
}

void KbddLinux::checkKeyboard() {
    if (!usable_) {
        if (retries_ == 0) init_x_screen_saver_ext();
        // With 24 polls per update and no success, attempts fall on polls 1, 25 and 49. The test
        // is >= because a configuration reread may lower the limit below the current count.
        if (++retries_ >= pollsPerUpdate_.load()) retries_ = 0;
        if (!usable_) return;
    }
    if (!active()) return;
    dprintfx(kPollFlag, "Not idle\n");
    if (Kbdd *k = Kbdd::theKbdd) k->update_startd();
}

bool KbddLinux::active() {
    idleMs_ = kUnknownIdle;
    if (XScreenSaverQueryInfo(display_, root_, saverInfo(info_))) {
        idleMs_ = static_cast<int>(saverInfo(info_)->idle);
        dprintfx(kPollFlag, "screen saver idle time = %d seconds\n", idleMs_ / 1000);
        const Kbdd *k = Kbdd::theKbdd;
        // Both sides are milliseconds: at an interval of 5000, an idle time of 4999 is activity
        // and 5000 is not.
        return k && idleMs_ < k->pollingInterval();
    }
    printf("Display DOES NOT supports ScreenSaverExtension\n");
    fflush(stdout);
    idleMs_ = kUnknownIdle;
    usable_ = 0;
    return false;
}

bool KbddLinux::open_display() {
    dprintfx(D::ALWAYS, "Attempting to connect to X server on '%s'\n", kDisplayName);
    // A connection left from an earlier attempt goes before a new one.
    if (display_) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    display_ = XOpenDisplay(kDisplayName);
    dprintfx(D::ALWAYS, display_ ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n",
             kDisplayName);
    return display_ != nullptr;
}

void KbddLinux::init_x_screen_saver_ext() {
    // The handler applies to the whole process, not to one display, so it can be set before the
    // connection exists.
    XSetIOErrorHandler(x_io_error_handler);
    if (!open_display()) {
        dprintfx(D::ALWAYS, "Could not open display\n");
        return;
    }
    dprintfx(kPollFlag, "Display = %08lx\n", reinterpret_cast<unsigned long>(display_));
    int event = 0, error = 0;
    // A missing extension is only logged here. Set-up goes on, and the first query in active()
    // then fails and clears usable_.
    if (XScreenSaverQueryExtension(display_, &event, &error))
        dprintfx(kPollFlag, "Display supports ScreenSaverExtension\n");
    else
        dprintfx(D::ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
    if (info_) XFree(info_);
    info_ = XScreenSaverAllocInfo();
    if (!info_) {
        dprintfx(D::ALWAYS,
                 "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
        return;
    }
    dprintfx(kPollFlag, "saver_info = %08lx\n", reinterpret_cast<unsigned long>(info_));
    screen_ = XDefaultScreen(display_);
    root_ = XRootWindow(display_, screen_);
    // Set last, so that an early return above leaves the display unusable and the retry count
    // running.
    usable_ = 1;
}
