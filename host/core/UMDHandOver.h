// UMDHandOver.h - one Midavo per settings folder when started with files: a later
// `Midavo FILE...` on the same folder hands its files to the one that runs and ends.
//
// The endpoint is a local (AF_UNIX stream) socket in a folder of the user's alone:
// $XDG_RUNTIME_DIR/midavo, or /tmp/midavo-<uid> without one; the folder is made with mode 0700
// and refused when it is a link, belongs to someone else or others may enter it. The socket is
// named after the settings folder (a hash of its real path), so set-ups in different folders
// never meet. A socket left by a Midavo that crashed answers no connection: it is found stale
// and replaced. TMDHandOverLock (a lock file beside the socket) makes "hand over or become the
// instance" one step, so two Midavos started at once never both serve.
//
// What arrives is untrusted. A request is at most kMDHandOverMaxBytes: the line
// "MIDAVO-HANDOVER 1", then "OPEN" or "ENQUEUE", then 1 to kMDHandOverMaxItems items (absolute
// paths or URLs, MDCheckItem), every field ended by a NUL byte; the sender ends its side after
// the last one. Only the user who runs the server may connect (SO_PEERCRED; the folder's mode
// already keeps others out). Anything else gets "REFUSED <reason>\n" and nothing is queued; a
// batch that is taken gets "OK <batch index>\n". Nothing in a request can name an option,
// change a setting or load code: it only becomes a batch of IMDCommandLine.
//
// Threads: the server serves on a thread of its own, one connection at a time, each within
// kMDHandOverReadMs (a client that stalls is cut off); the batch callback runs on that thread.
// Listen, Stop and destruction belong to the thread that owns the server. The free functions
// may be called on any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

inline constexpr size_t kMDHandOverMaxBytes = 64 * 1024;
inline constexpr size_t kMDHandOverMaxItems = 1000;
inline constexpr int kMDHandOverReadMs = 2000;

// The request that carries items; what the server makes of one (false and why when it refuses).
std::string MDEncodeHandOver(const std::vector<std::string>& items, bool enqueue);
bool MDDecodeHandOver(const std::string& data, std::vector<std::string>* items, bool* enqueue,
                      std::string* why);

// The user's private folder for endpoints (made when missing); "" and why when there is none
// that is safe to use.
std::string MDHandOverFolder(std::string* why);
// The endpoint of the settings folder `settingsDir` inside `folder`.
std::string MDHandOverPath(const std::string& folder, const std::string& settingsDir);

enum class TMDHandOverResult {
  Delivered,   // the running Midavo took the items
  Refused,     // it answered with a refusal (*message says why)
  NoInstance,  // nobody serves the endpoint (none, or a stale socket)
  Failed,      // the endpoint could not be used (*message says why)
};
// Sends items to the Midavo serving `path`; waits up to timeoutMs for its answer.
TMDHandOverResult MDHandOver(const std::string& path, const std::vector<std::string>& items,
                             bool enqueue, std::string* message, int timeoutMs = 10000);

// Holds the lock file `path`.lock while it lives (waits up to 15 s for another holder).
class TMDHandOverLock {
 public:
  explicit TMDHandOverLock(const std::string& path);
  ~TMDHandOverLock();
  TMDHandOverLock(const TMDHandOverLock&) = delete;
  TMDHandOverLock& operator=(const TMDHandOverLock&) = delete;
  bool Held() const { return FHeld; }

 private:
  int FFd = -1;
  bool FHeld = false;
};

class TMDHandOverServer {
 public:
  // Called on the server's thread with the checked items; answers the batch's index.
  using TOnBatch = std::function<int32_t(const std::vector<std::string>& items, bool enqueue)>;
  enum class TListen { Listening, Taken, Failed };

  // owner: the only user id allowed to connect (this process's user unless a test says).
  TMDHandOverServer(std::string path, TOnBatch onBatch, uid_t owner = ::getuid());
  ~TMDHandOverServer();
  TMDHandOverServer(const TMDHandOverServer&) = delete;
  TMDHandOverServer& operator=(const TMDHandOverServer&) = delete;

  // Takes the endpoint and starts serving. Taken: a live Midavo serves it already. A stale
  // socket is replaced. Call with the TMDHandOverLock of the path held.
  TListen Listen(std::string* why);
  // Stops serving and removes the socket (if it is still this server's). Idempotent.
  void Stop();
  const std::string& Path() const { return FPath; }

 private:
  void Serve();
  void ServeClient(int fd);

  const std::string FPath;
  const TOnBatch FOnBatch;
  const uid_t FOwner;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  ino_t FInode = 0;  // the socket file this server made
  std::thread FThread;
};
