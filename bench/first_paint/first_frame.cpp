// Watches the X display for the first frame of a window that shows its page:
// prints the Unix time in ms when the pixel at (x, y) of the first client
// window named NAME has the colour RRGGBB, polling every millisecond or so.
//
//   first_frame NAME X Y RRGGBB [TIMEOUT_MS]
//
// The first paint benchmark starts it beside the program (or the floor
// program), so the figure is what an operator sees, with no WebDriver and
// no probe in the page.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string window_name(Display* dpy, Window w) {
    std::string out;
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, net_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

// The window managers' list of client windows, searched for NAME.
Window find_client(Display* dpy, const char* name) {
    Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        auto* windows = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            if (window_name(dpy, windows[i]) == name) found = windows[i];
        }
        XFree(data);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s NAME X Y RRGGBB [TIMEOUT_MS]\n", argv[0]);
        return 2;
    }
    const char* name = argv[1];
    int x = std::atoi(argv[2]);
    int y = std::atoi(argv[3]);
    unsigned long want = std::strtoul(argv[4], nullptr, 16);
    long long timeout = argc > 5 ? std::atoll(argv[5]) : 30000;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 2;
    XSetErrorHandler(ignore_errors);
    const long long end = now_ms() + timeout;
    Window w = 0;
    while (now_ms() < end) {
        if (!w) w = find_client(dpy, name);
        if (w) {
            if (XImage* img = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap)) {
                unsigned long px = XGetPixel(img, 0, 0) & 0xffffff;
                XDestroyImage(img);
                if (px == want) {
                    std::printf("%lld\n", now_ms());
                    return 0;
                }
            }
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return 1;
}
