// x_input: input on the X display ":0" through the XTEST extension, as a
// user at the keyboard would make it.
//   x_input ready      waits (bounded) until the display answers; 0 once it does
//   x_input key N      N presses and releases of a key; 0 once the server has them
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    Display *d = nullptr;
    // The server may still be starting: up to 10 s.
    for (int tries = 0; tries < 200 && !(d = XOpenDisplay(":0")); ++tries) usleep(50000);
    if (!d) return 1;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return 3;
    if (std::strcmp(argv[1], "key") == 0) {
        const int n = argc > 2 ? std::atoi(argv[2]) : 1;
        const KeyCode key = XKeysymToKeycode(d, XK_space);
        for (int i = 0; i < n; ++i) {
            XTestFakeKeyEvent(d, key, True, CurrentTime);
            XTestFakeKeyEvent(d, key, False, CurrentTime);
        }
        XSync(d, False);
    }
    XCloseDisplay(d);
    return 0;
}
