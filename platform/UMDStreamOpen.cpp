// UMDStreamOpen.cpp - see UMDStreamOpen.h.
#include "UMDStreamOpen.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Both limits count from the moment the request was written, not from the last bytes read, so a
// slow trickle of data cannot stretch them.
constexpr int kFirstDataMs = 2000;     // waiting for the answer
constexpr int kPlaylistMs = 3000;      // reading a playlist to its end
constexpr int kMaxRedirects = 5;
// depth counts the playlists already entered: at depth 2 a further playlist answer is refused as
// not audio.
constexpr int kMaxPlaylistDepth = 2;   // a playlist naming a playlist, no further

std::string RequestFor(const TMDStreamUrl& u) {
  std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  // The port goes into the Host header only when it differs from the scheme's default: http on
  // port 8000 gives "host:8000", https on 443 gives just "host". An IPv6 literal is bracketed
  // first.
  if (u.Port != (u.Tls ? 443 : 80)) host += ":" + std::to_string(u.Port);
  return "GET " + u.Path + " HTTP/1.0\r\nHost: " + host +
         "\r\nUser-Agent: Midavo/4.0\r\nAccept: */*\r\nIcy-MetaData: 1\r\nConnection: close\r\n\r\n";
}

}  // namespace

// Each pass of the outer loop is one connection; a redirect replaces url and starts the next pass,
// so hop counts the redirects followed so far.
HRESULT OpenChain(std::string url, bool http, GCancellable* cancel, int depth, TOpened& out) {
  for (int hop = 0;; ++hop) {
    TMDStreamUrl u;
    if (!MDParseStreamUrl(url, u) || u.Http != http) return MD_E_BAD_URL;
    HRESULT hr = S_OK;
    std::unique_ptr<TMDStreamConn> conn = TMDStreamConn::Open(u, cancel, hr);
    if (!conn) return hr;
    // An MDSF source sends no request; the server's bytes are read at once.
    if (http && !conn->Write(RequestFor(u))) return g_cancellable_is_cancelled(cancel) ? MD_E_ABORTED : MD_E_CONNECT;
    auto parser = std::make_unique<TMDStreamParser>(http);
    std::vector<uint8_t> buf(16 * 1024), audio;
    std::string title;
    bool titleChanged = false;
    const auto started = Clock::now();
    auto deadline = started + std::chrono::milliseconds(kFirstDataMs);
    using TPhase = TMDStreamParser::TPhase;
    for (;;) {
      const TPhase phase = parser->Phase();
      // Once the headers show a playlist, the limit becomes kPlaylistMs, still counted from
      // started.
      if (phase == TPhase::Playlist) deadline = started + std::chrono::milliseconds(kPlaylistMs);
      if (phase != TPhase::Headers && phase != TPhase::Detect && phase != TPhase::Playlist) break;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        if (phase == TPhase::Playlist) parser->Ended();  // take what came of it
        break;
      }
      int n = conn->Read(buf.data(), buf.size(), left);
      if (n == TMDStreamConn::kCancelled) return MD_E_ABORTED;
      // A read timeout loops back so the time left is computed again; once it reaches zero the
      // loop ends.
      if (n == TMDStreamConn::kTimeout) continue;
      if (n <= 0) {
        parser->Ended();
        break;
      }
      parser->Feed(buf.data(), size_t(n), audio, title, titleChanged);
    }
    // A cancel that ended the read in some other way still reports MD_E_ABORTED.
    if (g_cancellable_is_cancelled(cancel)) return MD_E_ABORTED;
    switch (parser->Phase()) {
      case TPhase::Failed:
        return parser->Failure();
      case TPhase::Redirect: {
        // hop starts at 0, so five redirects are followed and a redirect on the sixth connection
        // fails.
        if (hop >= kMaxRedirects) return MD_E_HTTP_STATUS;
        url = MDResolveUrl(url, parser->Location());
        if (url.empty()) return MD_E_BAD_URL;
        continue;
      }
      case TPhase::Playlist: {
        if (depth >= kMaxPlaylistDepth) return MD_E_NOT_AUDIO;
        HRESULT last = MD_E_NOT_AUDIO;
        for (const std::string& entry : MDParsePlaylist(parser->PlaylistText(), url)) {
          last = OpenChain(entry, http, cancel, depth + 1, out);
          // The first entry that opens wins and an abort stops the search; any other failure moves
          // on to the next entry. The last failure is returned, or MD_E_NOT_AUDIO when the list is
          // empty.
          if (MD_SUCCEEDED(last) || last == MD_E_ABORTED) return last;
        }
        return last;
      }
      // Reached for Audio and Detect, and also for Headers when time ran out before the blank
      // line: the connection is handed over as it is, with whatever audio was already gathered.
      default:
        out.Conn = std::move(conn);
        out.Parser = std::move(parser);
        out.Audio = std::move(audio);
        out.Title = std::move(title);
        out.TitleChanged = titleChanged;
        out.Url = url;
        return S_OK;
    }
  }
}

