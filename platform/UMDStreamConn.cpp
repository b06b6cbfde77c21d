// UMDStreamConn.cpp - see UMDStreamConn.h.
#include "UMDStreamConn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Each stage has its own limit, and the connect limit applies per address: with two addresses that
// both hang, Open can wait about 3 s, then 3 s, then 3 s more before failing.
constexpr int kResolveMs = 3000;    // host name lookup
constexpr int kConnectMs = 3000;    // TCP connect
constexpr int kHandshakeS = 5;      // TLS handshake

// Waits for `events` on `fd` or for the cancellable; 1 ready, 0 timed out, -1 cancelled or failed.
int PollOrCancel(int fd, short events, GCancellable* cancel, int ms) {
  // g_cancellable_make_pollfd gives a descriptor that turns readable once the cancellable is
  // cancelled; with a nil cancellable it fails and only the socket is polled.
  GPollFD wake{};
  const bool haveWake = cancel && g_cancellable_make_pollfd(cancel, &wake);
  int result;
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {haveWake ? wake.fd : -1, POLLIN, 0}};
    int r = poll(p, haveWake ? 2 : 1, ms);
    // An interrupted poll starts over with the full `ms`, so the total wait can run past it.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      result = r;
      break;
    }
    // When the socket is ready and the cancel fired in the same poll, cancelling wins and -1 comes
    // back.
    result = haveWake && p[1].revents ? -1 : 1;
    break;
  }
  // Every successful make_pollfd is paired with this release.
  if (haveWake) g_cancellable_release_fd(cancel);
  return result;
}

// Looks the host up within the time limit (the lookup runs on a thread of its own, which is
// left to finish by itself when the limit passes or the wait is cancelled).
addrinfo* Resolve(const std::string& host, uint16_t port, GCancellable* cancel) {
  struct TLookup {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    addrinfo* Result = nullptr;
    bool Abandoned = false;
  };
  // Shared with the detached thread, so the record outlives a Resolve that has already given up.
  auto l = std::make_shared<TLookup>();
  std::string service = std::to_string(port);
  std::thread([l, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* r = nullptr;
    // A failed lookup leaves a nil result, which Open reports as MD_E_HOST_NOT_FOUND.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &r) != 0) r = nullptr;
    std::lock_guard<std::mutex> g(l->Lock);
    // Abandoned is set under the same lock, so exactly one side frees the list: the thread here,
    // otherwise the caller.
    if (l->Abandoned) {
      if (r) freeaddrinfo(r);
      return;
    }
    l->Result = r;
    l->Finished = true;
    l->Done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(l->Lock);
  // Waits in short steps so that a cancel is seen at once.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kResolveMs);
  // g_cancellable_is_cancelled returns false for a nil cancellable, so without one only the
  // deadline ends the wait.
  while (!l->Finished && !g_cancellable_is_cancelled(cancel) && Clock::now() < deadline)
    l->Done.wait_for(g, std::chrono::milliseconds(20));
  if (!l->Finished) {
    l->Abandoned = true;
    return nullptr;
  }
  return l->Result;
}

// A connected, blocking socket, or -1.
int ConnectTo(addrinfo* list, GCancellable* cancel) {
  for (addrinfo* a = list; a && !g_cancellable_is_cancelled(cancel); a = a->ai_next) {
    // Non-blocking, so the connect can be bounded by PollOrCancel instead of the kernel's own
    // timeout.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r < 0 && errno == EINPROGRESS) {
      // On a timeout or a cancel, `r` stays -1, the descriptor is closed and the next address is
      // tried.
      if (PollOrCancel(fd, POLLOUT, cancel, kConnectMs) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // Once the socket is writable, SO_ERROR holds the outcome of the connect.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
      }
    }
    if (r == 0) {
      // Back to blocking for send and recv; Read still waits with poll before each recv.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    close(fd);
  }
  return -1;
}

// The trusted roots of the test hook, loaded once; nil: the system's store.
GTlsDatabase* TestDatabase() {
  // Initialised once, thread-safely; the database is never released and is shared by every
  // connection.
  static GTlsDatabase* db = [] {
    const char* file = std::getenv("MIDAVO_TLS_CA_FILE");
    if (!file || !*file) return static_cast<GTlsDatabase*>(nullptr);
    GError* err = nullptr;
    // A file that fails to load gives nil, and the system's store is used.
    GTlsDatabase* d = g_tls_file_database_new(file, &err);
    if (err) g_error_free(err);
    return d;
  }();
  return db;
}

}  // namespace

TMDStreamConn::~TMDStreamConn() {
  // TLS is closed first so it can still write its closing record on the live socket.
  if (FTls) {
    g_io_stream_close(FTls, nullptr, nullptr);
    g_object_unref(FTls);
  }
  // The GSocket owns the descriptor, so exactly one of these two closes it.
  if (FSocket) g_object_unref(FSocket);  // closes the descriptor
  else if (FFd >= 0) close(FFd);
}

std::unique_ptr<TMDStreamConn> TMDStreamConn::Open(const TMDStreamUrl& url, GCancellable* cancel, HRESULT& hr) {
  hr = S_OK;
  addrinfo* addrs = Resolve(url.Host, url.Port, cancel);
  // Checked before the nil result, so a cancelled open reports MD_E_ABORTED even when the lookup
  // succeeded.
  if (g_cancellable_is_cancelled(cancel)) {
    if (addrs) freeaddrinfo(addrs);
    hr = MD_E_ABORTED;
    return nullptr;
  }
  if (!addrs) {
    hr = MD_E_HOST_NOT_FOUND;
    return nullptr;
  }
  int fd = ConnectTo(addrs, cancel);
  freeaddrinfo(addrs);
  if (g_cancellable_is_cancelled(cancel)) {
    if (fd >= 0) close(fd);
    hr = MD_E_ABORTED;
    return nullptr;
  }
  if (fd < 0) {
    hr = MD_E_CONNECT;
    return nullptr;
  }
  // From here on `c` owns `fd`: every failing return below closes it through the destructor.
  std::unique_ptr<TMDStreamConn> c(new TMDStreamConn(fd, cancel));
  if (!url.Tls) return c;

  GError* err = nullptr;
  c->FSocket = g_socket_new_from_fd(fd, &err);
  if (!c->FSocket) {
    if (err) g_error_free(err);
    hr = MD_E_CONNECT;
    return nullptr;
  }
  // The handshake blocks on the socket, bounded by this timeout and the cancellable.
  g_socket_set_timeout(c->FSocket, kHandshakeS);
  GSocketConnection* plain = g_socket_connection_factory_create_connection(c->FSocket);
  GSocketConnectable* identity = g_network_address_new(url.Host.c_str(), url.Port);
  GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(plain), identity, &err);
  g_object_unref(identity);
  g_object_unref(plain);  // the TLS connection holds it
  if (!tls) {
    // No TLS back end (glib-networking is missing).
    if (err) g_error_free(err);
    hr = MD_E_CONNECT;
    return nullptr;
  }
  c->FTls = tls;
  if (GTlsDatabase* db = TestDatabase()) g_tls_connection_set_database(G_TLS_CONNECTION(tls), db);
  if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls), cancel, &err)) {
    if (g_cancellable_is_cancelled(cancel)) hr = MD_E_ABORTED;
    else if (err && err->domain == G_TLS_ERROR && err->code == G_TLS_ERROR_BAD_CERTIFICATE) hr = MD_E_TLS_CERTIFICATE;
    else hr = MD_E_CONNECT;
    if (err) g_error_free(err);
    return nullptr;
  }
  // Zero means no timeout: later reads are bounded by poll in Wait instead.
  g_socket_set_timeout(c->FSocket, 0);
  return c;
}

// Uses the raw descriptor for TLS too, because the GSocket wraps the same one.
int TMDStreamConn::Wait(short events, int timeoutMs) { return PollOrCancel(FFd, events, FCancel, timeoutMs); }

bool TMDStreamConn::Write(const std::string& data) {
  if (FTls) {
    GOutputStream* out = g_io_stream_get_output_stream(FTls);
    return g_output_stream_write_all(out, data.data(), data.size(), nullptr, FCancel, nullptr);
  }
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a zero-byte send counts as failure.
    ssize_t n = send(FFd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

int TMDStreamConn::Read(uint8_t* p, size_t n, int timeoutMs) {
  if (g_cancellable_is_cancelled(FCancel)) return kCancelled;
  if (FTls) {
    // Decrypted bytes may wait inside the TLS layer: ask it first, then wait for the socket.
    auto* in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(FTls));
    // Round 0 drains what TLS already holds; after a socket wait, round 1 reads once more, and a
    // second would-block (an incomplete record) reports kTimeout.
    for (int round = 0; round < 2; ++round) {
      GError* err = nullptr;
      gssize r = g_pollable_input_stream_read_nonblocking(in, p, n, nullptr, &err);
      // Zero here is kEnd.
      if (r >= 0) return int(r);
      const bool wouldBlock = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(err);
      if (!wouldBlock) {
        FErrno = EIO;
        return kError;
      }
      if (round == 1) return kTimeout;
      const int w = Wait(POLLIN, timeoutMs);
      if (w < 0) return kCancelled;
      if (w == 0) return kTimeout;
    }
    return kTimeout;
  }
  for (;;) {
    const int w = Wait(POLLIN, timeoutMs);
    if (w < 0) return kCancelled;
    if (w == 0) return kTimeout;
    ssize_t r = recv(FFd, p, n, 0);
    // A readable socket can still give EAGAIN; the loop then waits again with the full timeout.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      FErrno = errno;
      return kError;
    }
    return int(r);
  }
}
