/*
 * Implements the single-instance hand-over over a local stream socket: requests are NUL-ended
 * fields built by MDEncodeHandOver and checked by MDDecodeHandOver on both sides. MDHandOver
 * encodes its request and first decodes it itself, so local refusals match the server's. It then
 * connects, checks the peer's user, sends, ends its write side and reads one reply line within a
 * deadline. TMDHandOverServer::Listen binds the endpoint, replacing a stale socket of this user's,
 * and starts Serve on its own thread, which polls the listening socket and a wake pipe. Stop
 * writes to that pipe, joins the thread, and unlinks the socket only when its inode is still the
 * one recorded. TMDHandOverLock holds an exclusive flock on `path`.lock, retrying for up to 15 s.
 */
#include "core/UMDHandOver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/UMDCommandLine.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first field of every request; the decoder needs it exactly, so a change here breaks
// hand-over with Midavos built with the old text.
constexpr char kMagic[] = "MIDAVO-HANDOVER 1";
constexpr char kOpen[] = "OPEN";
constexpr char kEnqueue[] = "ENQUEUE";

// Closes a descriptor when it goes.
class TFd {
 public:
  // -1 means nothing to close; Reset and the destructor skip negative values.
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  // Gives up ownership without closing. Listen uses it only once every step has succeeded, so each
  // failure path still closes the socket.
  int Release() { return std::exchange(FFd, -1); }
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }

 private:
  int FFd;
};

// Refuses an empty path, or one that with its NUL would not fit sun_path (108 bytes on Linux: 107
// characters fit, 108 do not).
bool MakeAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Clamped to [0, INT_MAX] for poll's int timeout; a deadline already passed gives 0, so poll only
// checks readiness once.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // After EINTR the time left is recomputed, so interruptions never stretch the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the process.
// A return of 0 falls to the last branch and counts as failure.
bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until the peer ends its side, at most `limit` bytes (one more tells that it sent more).
// 1: complete, 0: more than limit, -1: time-out or error.
int ReceiveAll(int fd, size_t limit, Clock::time_point deadline, std::string* data) {
  // The limit is checked after each append, so data may exceed limit on return 0. Example with
  // limit 4096: a first recv of 4096 bytes is not over the limit, and the next byte makes it 0.
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return 1;
    if (n > 0) {
      data->append(chunk, static_cast<size_t>(n));
      if (data->size() > limit) return 0;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitFor(fd, POLLIN, deadline)) return -1;
  }
}

// SO_PEERCRED reports the credentials the peer had when it connected; both client and server use
// it to keep hand-overs within one user.
bool PeerUid(int fd, uid_t* uid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  *uid = credentials.uid;
  return true;
}

// FNV-1a, 64 bits: a short, stable name for a path.
std::string HashName(const std::string& text) {
  // Always 16 lowercase hex digits, so the socket's name has the same length however long the
  // settings path is.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// A folder of this user alone: made with 0700 when missing; refused when it is a link, belongs
// to someone else or others may enter it.
bool PrivateFolder(const std::string& path, std::string* why) {
  // EEXIST is accepted; the lstat below then decides whether what exists will do. The mkdir mode
  // is cut by the umask, but only group and other bits are checked.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // lstat rather than stat: a symbolic link, even to a folder, fails S_ISDIR and is refused.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *why = path + " is not a folder";
    return false;
  }
  if (info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    *why = path + " is not private to this user (it must be this user's, mode 0700)";
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The request
// ---------------------------------------------------------------------------------------------

std::string MDEncodeHandOver(const std::vector<std::string>& items, bool enqueue) {
  // Example: items {"/a"} without enqueue give "MIDAVO-HANDOVER 1\0OPEN\0/a\0". Every field, the
  // last too, ends with a NUL.
  std::string data;
  data.append(kMagic).push_back('\0');
  data.append(enqueue ? kEnqueue : kOpen).push_back('\0');
  for (const std::string& item : items) data.append(item).push_back('\0');
  return data;
}

bool MDDecodeHandOver(const std::string& data, std::vector<std::string>* items, bool* enqueue,
                      std::string* why) {
  items->clear();
  // Clearing on every refusal means a caller never sees half the items.
  auto refuse = [&](std::string reason) {
    items->clear();
    *why = std::move(reason);
    return false;
  };
  if (data.size() > kMDHandOverMaxBytes)
    return refuse("a request larger than " + std::to_string(kMDHandOverMaxBytes) + " bytes");
  // A trailing NUL makes find succeed for every field inside the loop, so end is never npos.
  if (data.empty() || data.back() != '\0') return refuse("not a Midavo hand-over");
  std::vector<std::string> fields;
  // Two NULs in a row give an empty field, which as an item reaches MDCheckItem like any other.
  for (size_t start = 0; start < data.size();) {
    const size_t end = data.find('\0', start);
    fields.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() < 2 || fields[0] != kMagic) return refuse("not a Midavo hand-over");
  if (fields[1] != kOpen && fields[1] != kEnqueue) return refuse("an unknown request");
  *enqueue = fields[1] == kEnqueue;
  if (fields.size() == 2) return refuse("no files or URLs");
  if (fields.size() - 2 > kMDHandOverMaxItems)
    return refuse("more than " + std::to_string(kMDHandOverMaxItems) + " items");
  for (size_t i = 2; i < fields.size(); ++i) {
    const std::string problem = MDCheckItem(fields[i]);
    // Items are numbered from 1: fields[2] is item 1.
    if (!problem.empty()) return refuse(problem + " (item " + std::to_string(i - 1) + ")");
  }
  items->assign(fields.begin() + 2, fields.end());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Where the endpoint lives
// ---------------------------------------------------------------------------------------------

std::string MDHandOverFolder(std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  // The runtime folder is used only when it is absolute, a directory and this user's; otherwise
  // /tmp/midavo-<uid>. Either way PrivateFolder has the last word.
  if (runtime && runtime[0] == '/') {
    struct stat info {};
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid())
      folder = std::string(runtime) + "/midavo";
  }
  if (folder.empty()) folder = "/tmp/midavo-" + std::to_string(::getuid());
  return PrivateFolder(folder, why) ? folder : std::string();
}

std::string MDHandOverPath(const std::string& folder, const std::string& settingsDir) {
  // The real path, so that two spellings of one folder meet at one endpoint.
  std::string real = settingsDir;
  // realpath fails for a folder that does not exist; the text as given is hashed then.
  if (char* resolved = ::realpath(settingsDir.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  // Example: folder "/run/user/1000/midavo" gives "/run/user/1000/midavo/" + 16 hex digits +
  // ".sock".
  return folder + "/" + HashName(real) + ".sock";
}

// ---------------------------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------------------------

TMDHandOverResult MDHandOver(const std::string& path, const std::vector<std::string>& items,
                             bool enqueue, std::string* message, int timeoutMs) {
  std::string ignored;
  if (!message) message = &ignored;
  // What the server would refuse is refused here, with the same words.
  const std::string request = MDEncodeHandOver(items, enqueue);
  std::vector<std::string> checked;
  bool checkedEnqueue = false;
  // A request the server would refuse is never sent; the result is Refused with the decoder's
  // reason.
  if (!MDDecodeHandOver(request, &checked, &checkedEnqueue, message))
    return TMDHandOverResult::Refused;
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    *message = "the endpoint's path is too long: " + path;
    return TMDHandOverResult::Failed;
  }
  TFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) {
    *message = std::string("no socket: ") + std::strerror(errno);
    return TMDHandOverResult::Failed;
  }
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // ENOENT (no socket file) and ECONNREFUSED (a file nobody listens on) both mean no instance,
    // and the caller may become the server.
    if (errno == ENOENT || errno == ECONNREFUSED) return TMDHandOverResult::NoInstance;
    *message = "cannot reach the running Midavo (" + path + "): " + std::strerror(errno);
    return TMDHandOverResult::Failed;
  }
  uid_t peer = 0;
  // Items go only to a process of this user's, whatever sits at the path.
  if (!PeerUid(fd.Get(), &peer) || peer != ::getuid()) {
    *message = "the endpoint " + path + " is served by another user";
    return TMDHandOverResult::Failed;
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  // One deadline, started after connect, covers sending and the reply together.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string reply;
  // Ending the write side is what lets the server's ReceiveAll return 1. A reply over 4096 bytes
  // counts as no answer.
  if (!SendAll(fd.Get(), request, deadline) ||
      ::shutdown(fd.Get(), SHUT_WR) != 0 || ReceiveAll(fd.Get(), 4096, deadline, &reply) != 1) {
    *message = "the running Midavo did not answer";
    return TMDHandOverResult::Failed;
  }
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  // The whole line, "OK <batch index>", is kept as the message.
  if (reply.rfind("OK", 0) == 0) {
    *message = reply;
    return TMDHandOverResult::Delivered;
  }
  // Eight characters, "REFUSED ", are dropped, leaving the server's reason.
  if (reply.rfind("REFUSED ", 0) == 0) {
    *message = reply.substr(8);
    return TMDHandOverResult::Refused;
  }
  *message = "the running Midavo gave an answer that makes no sense";
  return TMDHandOverResult::Failed;
}

// ---------------------------------------------------------------------------------------------
// TMDHandOverLock
// ---------------------------------------------------------------------------------------------

TMDHandOverLock::TMDHandOverLock(const std::string& path) {
  const std::string name = path + ".lock";
  // O_NOFOLLOW refuses a lock file that is a symbolic link; when open fails, FHeld stays false.
  FFd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FFd < 0) return;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  // Non-blocking attempts every 20 ms until 15 s pass; FHeld keeps the result of the last one.
  while (!(FHeld = ::flock(FFd, LOCK_EX | LOCK_NB) == 0) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TMDHandOverLock::~TMDHandOverLock() {
  // Closing the only descriptor of the open file releases its flock.
  if (FFd >= 0) ::close(FFd);  // also lets go of the lock
}

// ---------------------------------------------------------------------------------------------
// TMDHandOverServer
// ---------------------------------------------------------------------------------------------

TMDHandOverServer::TMDHandOverServer(std::string path, TOnBatch onBatch, uid_t owner)
    : FPath(std::move(path)), FOnBatch(std::move(onBatch)), FOwner(owner) {}

// Stop returns at once when Listen never succeeded.
TMDHandOverServer::~TMDHandOverServer() { Stop(); }

TMDHandOverServer::TListen TMDHandOverServer::Listen(std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  // A second Listen on a serving object makes no new socket.
  if (FListen >= 0) return TListen::Listening;
  sockaddr_un address;
  if (!MakeAddress(FPath, &address)) {
    *why = "the endpoint's path is too long: " + FPath;
    return TListen::Failed;
  }
  // Non-blocking, so an accept after a spurious wake fails with EAGAIN and Serve just polls again.
  TFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) {
    *why = std::string("no socket: ") + std::strerror(errno);
    return TListen::Failed;
  }
  auto bindIt = [&] {
    return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  };
  if (!bindIt()) {
    if (errno != EADDRINUSE) {
      *why = "cannot make " + FPath + ": " + std::strerror(errno);
      return TListen::Failed;
    }
    // Somebody's socket is there: live, or left by a Midavo that ended without removing it.
    TFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connection that succeeds means a live server owns the endpoint.
    if (probe.Get() >= 0 &&
        ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return TListen::Taken;
    struct stat info {};
    // Only a refused connection to a socket file of this user's counts as stale. If the probe
    // socket could not be made, errno is not ECONNREFUSED, and this refuses too.
    if (errno != ECONNREFUSED || ::lstat(FPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
        info.st_uid != ::getuid()) {
      *why = FPath + " is in the way and is not a socket of this user's that was left behind";
      return TListen::Failed;
    }
    ::unlink(FPath.c_str());
    if (!bindIt()) {
      *why = "cannot make " + FPath + ": " + std::strerror(errno);
      return TListen::Failed;
    }
  }
  ::chmod(FPath.c_str(), 0600);
  // Up to 16 pending connections wait while one client is served.
  if (::listen(fd.Get(), 16) != 0) {
    *why = std::string("cannot listen: ") + std::strerror(errno);
    ::unlink(FPath.c_str());
    return TListen::Failed;
  }
  struct stat info {};
  // The inode lets Stop tell its own socket from one another server later put at the same path.
  if (::stat(FPath.c_str(), &info) == 0) FInode = info.st_ino;
  // Stop writes to FWake[1] to wake Serve's poll.
  if (::pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *why = std::string("no pipe: ") + std::strerror(errno);
    ::unlink(FPath.c_str());
    return TListen::Failed;
  }
  FListen = fd.Release();
  // Started last, once FListen and FWake hold valid descriptors, since Serve reads both.
  FThread = std::thread([this] { Serve(); });
  return TListen::Listening;
}

void TMDHandOverServer::Stop() {
  // FListen below 0 also after a first Stop, which makes repeated calls harmless.
  if (FListen < 0) return;
  const char byte = 1;
  // One byte makes the read end readable; nothing ever reads it.
  [[maybe_unused]] const ssize_t written = ::write(FWake[1], &byte, 1);
  // Joined before the descriptors close, so Serve never polls a closed descriptor.
  if (FThread.joinable()) FThread.join();
  // Remove the socket only when it is still the one this server made.
  struct stat info {};
  if (::lstat(FPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == FInode)
    ::unlink(FPath.c_str());
  ::close(FListen);
  ::close(FWake[0]);
  ::close(FWake[1]);
  FListen = -1;
  FWake[0] = FWake[1] = -1;
}

void TMDHandOverServer::Serve() {
  for (;;) {
    pollfd p[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked before accepting, so connections still queued when Stop wakes the
    // thread are not served.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    // Clients are non-blocking so every read and write waits through poll with the deadline.
    const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    TFd fd(client);
    // The descriptor is closed by fd whether ServeClient returns or throws.
    try {
      ServeClient(fd.Get());
    } catch (...) {
      // A failure with one request (no memory) must not end the server.
    }
  }
}

void TMDHandOverServer::ServeClient(int fd) {
  // One deadline for the whole client, answer included, so a stalled client holds the thread at
  // most this long.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kMDHandOverReadMs);
  // The answer, then whatever the client still sends is read and dropped (within the deadline):
  // a socket closed with unread data would take the answer with it.
  auto answer = [&](const std::string& text) {
    // Send, end the write side, then drain: ReceiveAll returns 0 each time 4096 more bytes arrive
    // and the loop goes on; it stops when the client closes (1) or at the deadline or on error
    // (-1).
    SendAll(fd, text + "\n", deadline);
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    while (ReceiveAll(fd, 4096, deadline, &rest) == 0) rest.clear();
  };
  uid_t peer = 0;
  // FOwner is this process's user unless the constructor was given another.
  if (!PeerUid(fd, &peer) || peer != FOwner) {
    answer("REFUSED a connection of another user");
    return;
  }
  std::string data;
  // 1: all read before the client ended its side; 0: over kMDHandOverMaxBytes; -1: deadline or
  // error.
  const int got = ReceiveAll(fd, kMDHandOverMaxBytes, deadline, &data);
  if (got == 0) {
    answer("REFUSED a request larger than " + std::to_string(kMDHandOverMaxBytes) + " bytes");
    return;
  }
  if (got < 0) {
    answer("REFUSED an incomplete request");
    return;
  }
  std::vector<std::string> items;
  bool enqueue = false;
  std::string why;
  if (!MDDecodeHandOver(data, &items, &enqueue, &why)) {
    answer("REFUSED " + why);
    return;
  }
  // No callback, or a negative index, is answered as a refusal; an index of 3 gives "OK 3\n".
  const int32_t batch = FOnBatch ? FOnBatch(items, enqueue) : -1;
  answer(batch >= 0 ? "OK " + std::to_string(batch) : "REFUSED the running Midavo is ending");
}
