// UMDDisplay.h - which display the program asks its toolkit for. Pure: it reads the values it is
// given, not the environment.
//
// The program's pages and the video are X11 windows placed by their handles. Where the toolkit
// would choose its Wayland platform (WAYLAND_DISPLAY set) the program asks for X11 (XWayland)
// instead, unless the user chose a platform (QT_QPA_PLATFORM). Without any display the toolkit
// would abort; the program says in one line what it needs instead.
#pragma once

#include <string>

struct TMDDisplayChoice {
  std::string Platform;  // the platform to ask for ("xcb"), "" to leave the toolkit's choice
  std::string Error;     // one line to print before ending, "" when the program can start
};

// Each argument is the variable's value, or nil when it is not set.
TMDDisplayChoice MDChooseDisplay(const char* qtPlatform, const char* waylandDisplay, const char* display);
