// UMDXErrors.h - X errors on the media layer's own X connections.
//
// The windows the picture is drawn into belong to other clients, which may destroy them at any
// time; Xlib's default handler would end the process on the error that follows. While at least
// one of our connections is open, errors are recorded instead (the last error's request serial,
// per connection), so that a caller can tell whether a request it made failed.
//
// Threads: any; the handler's table has a lock of its own. Xlib calls the handler on the thread
// that reads the error, with that connection in use.
#pragma once

#include <X11/Xlib.h>

// Counted: the first call installs the recording handler, the matching last MDXEndErrors puts
// the previous handler back. MDXEndErrors also forgets what was recorded for `display`.
void MDXBeginErrors();
void MDXEndErrors(Display* display = nullptr);

// True when an error was recorded on `display` for a request made at or after `serial` (take it
// with NextRequest(display) before the requests, and XSync before asking).
bool MDXErrorSince(Display* display, unsigned long serial);
