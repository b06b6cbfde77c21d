// UMDVideoWindow.cpp - the video renderer's X11 window.
#include "UMDVideoWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdlib>

#include "UMDXErrors.h"

// Without a usable DISPLAY or X server, FDisplay stays null: no window or event thread is made,
// and the setters below only store their values.
TMDVideoWindow::TMDVideoWindow(std::function<void()> onUserClose)
    : FOnUserClose(std::move(onUserClose)) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return;
  Display* d = XOpenDisplay(name);
  if (!d) return;
  // The owner may destroy its window (and with it ours) at any time: an X error on this
  // connection must not end the process.
  MDXBeginErrors();
  // FDisplay is set only after MDXBeginErrors, so the destructor's MDXEndErrors, which runs only
  // when FDisplay is set, always pairs with it.
  FDisplay = d;
  FRoot = DefaultRootWindow(d);
  XSetWindowAttributes a{};
  a.background_pixel = BlackPixel(d, DefaultScreen(d));
  a.event_mask = StructureNotifyMask;
  FWindow = XCreateWindow(d, FRoot, FLeft, FTop, FWidth, FHeight, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel | CWEventMask, &a);
  XStoreName(d, FWindow, "Midavo Video");
  // Registering WM_DELETE_WINDOW makes the window manager send a ClientMessage when the user
  // closes the window, which EventLoop turns into a hide, instead of closing the connection.
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  FDeleteAtom = del;
  XSetWMProtocols(d, FWindow, &del, 1);
  // The window is created on the server before the event thread starts reading this connection.
  XSync(d, False);
  // Started last: EventLoop reads FDisplay, FWindow and FDeleteAtom, which are all set by now.
  FEvents = std::thread([this] { EventLoop(); });
}

TMDVideoWindow::~TMDVideoWindow() {
  // The thread is stopped and joined before the connection is closed, because EventLoop uses it;
  // its 50 ms poll bounds how long the join waits.
  FStop = true;
  if (FEvents.joinable()) FEvents.join();
  if (FDisplay) {
    auto* d = static_cast<Display*>(FDisplay);
    XDestroyWindow(d, FWindow);
    XSync(d, False);
    XCloseDisplay(d);
    MDXEndErrors(d);
  }
}

// Polls with a 50 ms timeout so FStop is seen within that time even without events, and drains
// every pending event under FLock, the lock the setters hold while they use the connection.
void TMDVideoWindow::EventLoop() {
  auto* d = static_cast<Display*>(FDisplay);
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  while (!FStop) {
    poll(&p, 1, 50);
    bool closed = false;
    {
      std::lock_guard<std::mutex> g(FLock);
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        // Only the close request is acted on; every other event is read and dropped.
        if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == FDeleteAtom) {
          // The window is unmapped, not destroyed, so SetVisible(true) can show it again.
          XUnmapWindow(d, FWindow);
          XFlush(d);
          FVisible = false;
          closed = true;
        }
      }
    }
    // The callback runs after FLock is released, so it may call back into SetVisible and the other
    // locked methods without deadlocking on the non-recursive mutex.
    if (closed && FOnUserClose) FOnUserClose();
  }
}

// The caller holds FLock. X rejects a zero width or height, so SetPosition(0, 0, 0, 0) gives a 1x1
// window.
void TMDVideoWindow::ApplyGeometry_unlocked() {
  if (!FDisplay) return;
  auto* d = static_cast<Display*>(FDisplay);
  XMoveResizeWindow(d, FWindow, FLeft, FTop, FWidth > 0 ? FWidth : 1, FHeight > 0 ? FHeight : 1);
  XFlush(d);
}

void TMDVideoWindow::SetVideoSize(int width, int height) {
  std::lock_guard<std::mutex> g(FLock);
  // Once SetPosition has placed the window, the video's own size no longer changes it;
  // non-positive sizes are ignored.
  if (FPositionSet || width <= 0 || height <= 0) return;
  FWidth = width;
  FHeight = height;
  ApplyGeometry_unlocked();
}

void TMDVideoWindow::SetStyle(int32_t style) {
  std::lock_guard<std::mutex> g(FLock);
  FStyle = style;
}

void TMDVideoWindow::SetAutoShow(bool autoShow) {
  std::lock_guard<std::mutex> g(FLock);
  FAutoShow = autoShow;
}

bool TMDVideoWindow::AutoShow() {
  std::lock_guard<std::mutex> g(FLock);
  return FAutoShow;
}

void TMDVideoWindow::SetVisible(bool visible) {
  std::lock_guard<std::mutex> g(FLock);
  // Recorded even without a display, and read by SetOwner to map the window again after
  // reparenting.
  FVisible = visible;
  if (!FDisplay) return;
  auto* d = static_cast<Display*>(FDisplay);
  if (visible)
    XMapRaised(d, FWindow);
  else
    XUnmapWindow(d, FWindow);
  XFlush(d);
}

bool TMDVideoWindow::Visible() {
  std::lock_guard<std::mutex> g(FLock);
  return FVisible;
}

void TMDVideoWindow::SetOwner(uintptr_t owner) {
  std::lock_guard<std::mutex> g(FLock);
  FOwner = owner;
  if (!FDisplay) return;
  auto* d = static_cast<Display*>(FDisplay);
  // An owner of 0 puts the window back on the root window; FLeft and FTop are taken relative to
  // the new parent.
  XReparentWindow(d, FWindow, owner ? owner : FRoot, FLeft, FTop);
  if (FVisible) XMapRaised(d, FWindow);
  // XSync rather than XFlush: the reparent has reached the server, and any error on it has been
  // recorded, before returning.
  XSync(d, False);
}

uintptr_t TMDVideoWindow::Owner() {
  std::lock_guard<std::mutex> g(FLock);
  return FOwner;
}

void TMDVideoWindow::SetDrain(uintptr_t drain) {
  std::lock_guard<std::mutex> g(FLock);
  FDrain = drain;
}

void TMDVideoWindow::SetPosition(int left, int top, int width, int height) {
  std::lock_guard<std::mutex> g(FLock);
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  // From now on SetVideoSize leaves the geometry alone.
  FPositionSet = true;
  ApplyGeometry_unlocked();
}

void TMDVideoWindow::GetPosition(int* left, int* top, int* width, int* height) {
  std::lock_guard<std::mutex> g(FLock);
  *left = FLeft;
  *top = FTop;
  *width = FWidth;
  *height = FHeight;
}
