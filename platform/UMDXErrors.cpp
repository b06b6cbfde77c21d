// UMDXErrors.cpp - the recording X error handler shared by the media layer's X connections.
#include "UMDXErrors.h"

#include <map>
#include <mutex>

namespace {

std::mutex ErrorLock;
int (*PreviousHandler)(Display*, XErrorEvent*) = nullptr;  // the fields are guarded by ErrorLock
int Users = 0;
std::map<Display*, unsigned long> LastError;  // request serial of the last error per connection

int RecordError(Display* d, XErrorEvent* e) {
  std::lock_guard<std::mutex> g(ErrorLock);
  LastError[d] = e->serial;
  return 0;
}

}  // namespace

void MDXBeginErrors() {
  std::lock_guard<std::mutex> g(ErrorLock);
  if (Users++ == 0) PreviousHandler = XSetErrorHandler(RecordError);
}

void MDXEndErrors(Display* display) {
  std::lock_guard<std::mutex> g(ErrorLock);
  if (display) LastError.erase(display);
  if (--Users == 0) XSetErrorHandler(PreviousHandler);
}

bool MDXErrorSince(Display* display, unsigned long serial) {
  std::lock_guard<std::mutex> g(ErrorLock);
  auto it = LastError.find(display);
  return it != LastError.end() && it->second >= serial;
}
