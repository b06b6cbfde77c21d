// UMDDisplay.cpp - the display the program asks for.
#include "UMDDisplay.h"

namespace {
bool Set(const char* v) { return v && *v; }
}  // namespace

TMDDisplayChoice MDChooseDisplay(const char* qtPlatform, const char* waylandDisplay, const char* display) {
  TMDDisplayChoice c;
  if (Set(qtPlatform)) return c;  // the user's choice stands (an off-screen run, for one)
  if (Set(display)) {
    if (Set(waylandDisplay)) c.Platform = "xcb";  // XWayland beside the Wayland session
    return c;
  }
  if (Set(waylandDisplay))
    c.Error = "Midavo needs an X11 display, and this Wayland session offers none (start XWayland, or set DISPLAY)";
  else
    c.Error = "Midavo needs a display to show its windows, and none is set (DISPLAY is empty)";
  return c;
}
