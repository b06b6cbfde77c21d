// UMDStreamConn.h - one connection of a stream source: TCP to the server, with TLS over it for
// https:// (GLib's TLS, certificates checked against the system's trust store).
//
// Every wait (name lookup, connect, handshake, read) also watches a GCancellable: cancelling it
// from any other thread ends the wait within moments, and Open then fails with MD_E_ABORTED.
//
// Trust: when the environment variable MIDAVO_TLS_CA_FILE names a PEM file, its certificates
// are the trusted roots instead of the system's (a test sets it to its own test authority).
//
// Threads: a connection belongs to one thread at a time (OpenUrl's, then the reader thread's).
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "UMDDShow.h"
#include "UMDStreamParse.h"

class TMDStreamConn {
 public:
  // Read results besides a byte count.
  static constexpr int kEnd = 0;       // the server closed the connection
  static constexpr int kError = -1;    // the connection broke; ErrorCode() has the errno
  static constexpr int kTimeout = -2;  // nothing within the time
  static constexpr int kCancelled = -3;

  ~TMDStreamConn();
  TMDStreamConn(const TMDStreamConn&) = delete;
  TMDStreamConn& operator=(const TMDStreamConn&) = delete;

  // Connects to the URL's host (and shakes hands for https). On failure `hr` says why
  // (MD_E_HOST_NOT_FOUND, MD_E_CONNECT, MD_E_TLS_CERTIFICATE, MD_E_ABORTED) and nil comes back.
  static std::unique_ptr<TMDStreamConn> Open(const TMDStreamUrl& url, GCancellable* cancel, HRESULT& hr);

  bool Write(const std::string& data);
  // Up to n bytes, waiting at most timeoutMs; a count, kEnd, kError, kTimeout or kCancelled.
  int Read(uint8_t* p, size_t n, int timeoutMs);
  int ErrorCode() const { return FErrno; }

 private:
  TMDStreamConn(int fd, GCancellable* cancel) : FFd(fd), FCancel(cancel) {}
  // Waits until the socket is readable (or writable); 1 ready, 0 timed out, -1 cancelled.
  int Wait(short events, int timeoutMs);

  int FFd;                       // owned unless FSocket took it
  GCancellable* FCancel;         // not owned
  GSocket* FSocket = nullptr;    // TLS only: the socket object over FFd
  GIOStream* FTls = nullptr;     // TLS only
  int FErrno = 0;
};
