// UMDStreamOpen.h - opening a stream's connection: connect (TLS for https), ask, and look at the
// first answer within short limits, following redirects and resolving playlists.
//
// Threads: OpenChain runs on the caller's thread (OpenUrl's, or the reader thread's when it
// reconnects); cancelling `cancel` from any other thread ends it with MD_E_ABORTED.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "UMDDShow.h"
#include "UMDStreamConn.h"
#include "UMDStreamParse.h"

// An open connection whose answer was looked at: what OpenUrl hands to the reader thread.
struct TOpened {
  std::unique_ptr<TMDStreamConn> Conn;
  std::unique_ptr<TMDStreamParser> Parser;
  std::vector<uint8_t> Audio;
  std::string Title;
  bool TitleChanged = false;
  std::string Url;  // the stream's own URL, after redirects and playlists (reconnects go there)
};

// Connects to `url` and looks at the first answer within short limits: follows redirects (at
// most five), resolves a playlist (its first entry that opens, a playlist in a playlist once),
// and fails on anything that is not audio. A server that accepted and stays silent is not a
// failure (the parser is still detecting). `http`: an HTTP source (http, https) or MDSF.
HRESULT OpenChain(std::string url, bool http, GCancellable* cancel, int depth, TOpened& out);
