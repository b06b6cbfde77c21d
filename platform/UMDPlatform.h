// UMDPlatform.h - the playback library's platform layer: creation by class id, hidden message
// windows, and the GStreamer-backed media objects behind UMDDShow.h.
//
// Threads
//   - MDCoCreateInstance and MDRegisterClass may be called from any thread; the registry is
//     guarded by its own mutex, which is never held while a factory runs.
//   - A message window belongs to the thread that allocates it: it is served by the GLib main
//     context that is the thread-default context of that thread when it is allocated (the
//     global default context on the main thread, which a Qt main loop iterates). Any thread may
//     post to it; its procedure runs only on its own thread, from that context. It may be
//     deallocated on any thread: messages still queued are dropped, and deallocating waits for
//     a procedure of the window running on another thread (never for the calling thread's own).
//   - GStreamer is initialised once, on the first use of anything here (MDInitMedia), or ahead
//     of it on a thread of its own (TMDMediaPreload); a caller of MDInitMedia waits for an
//     initialisation under way on that thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "UMDDShow.h"
#include "UMDTypes.h"

// Initialises GStreamer once; false when it cannot be initialised. Every factory calls it.
bool MDInitMedia();
// Initialises GStreamer and loads the plug-ins that playing a file needs on a thread of its own,
// once per process, so that the first open finds them loaded instead of loading them itself. In
// two stages: the framework and its small plug-ins at once, while the program builds its
// windows; the decoders' plug-in (over a hundred libraries: 50 ms and more) when LoadDecoders is
// called, once the windows are up. Loading it earlier would make the window wait: the program's
// own library loads (Qt loads its icon and input plug-ins as the window is built and shown) take
// the same lock of the dynamic loader, held for the whole of the decoders' load; so does the
// making of any thread (its thread-local storage), and the first compile of a regular
// expression to machine code.
// The first object made starts the load and its destruction waits for the load to end (a stage
// not yet begun is skipped); later objects do nothing. Its owner must destroy it before the
// library is unloaded (a module member does): a thread still loading plug-ins cannot be joined
// from the library's own unloading, which holds the loader's lock the thread needs.
// Threads: made, destroyed and told to go on from any thread. FLock guards FGo and FStop.
class TMDMediaPreload {
 public:
  TMDMediaPreload();
  ~TMDMediaPreload();
  TMDMediaPreload(const TMDMediaPreload&) = delete;
  TMDMediaPreload& operator=(const TMDMediaPreload&) = delete;

  // Lets the second stage begin (at once when the first is done). Any number of times.
  void LoadDecoders();

 private:
  void Run();

  std::mutex FLock;
  std::condition_variable FWake;
  bool FGo = false;
  bool FStop = false;
  std::thread FThread;  // only in the object that started the load
};

// ---------------------------------------------------------------------------------------------
// Creation by class id
// ---------------------------------------------------------------------------------------------

// Builds an object and hands out `iid` on it (one reference), or fails with a status.
using TMDClassFactory = std::function<HRESULT(const GUID& iid, void** obj)>;

// CoCreateInstance: `outer` must be nil (no aggregation), `context` must include
// CLSCTX_INPROC_SERVER. REGDB_E_CLASSNOTREG for an unknown class id.
HRESULT MDCoCreateInstance(const GUID& clsid, IUnknown* outer, uint32_t context, const GUID& iid,
                           void** obj);
// Registers (or with an empty factory, removes) the factory of a class id and returns the
// factory it replaces, so a caller can put it back. The built-in classes are registered before
// the first registration or creation.
TMDClassFactory MDRegisterClass(const GUID& clsid, TMDClassFactory factory);

// A filter over a GStreamer bin made from a launch description ("fakesink sync=true",
// "identity ! fakesink"); its unlinked pads become the pins, named by the pad names ("sink",
// "src"). For components registered by class id that are made of stock elements.
HRESULT MDCreateElementFilter(const std::string& launchDescription, const GUID& iid, void** obj);
// A filter that decodes audio by its content (AAC, Ogg Vorbis/Opus, FLAC) to raw audio; pins
// "In" and "Out". The stream graph uses it for what is not MPEG audio.
HRESULT MDCreateContentDecoder(const GUID& iid, void** obj);

// ---------------------------------------------------------------------------------------------
// Hidden message windows
// ---------------------------------------------------------------------------------------------

// The window procedure: (message, wParam, lParam) -> result.
using TMDWindowProc = std::function<intptr_t(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

// A new message window served by the calling thread's GLib main context. Never 0.
MDHANDLE MDAllocateHWnd(TMDWindowProc proc);
// Destroys a window (any thread); queued messages are dropped, a procedure running on another
// thread is waited for, and none runs afterwards. Unknown handles are ignored. A procedure must
// not wait for the destroying thread, nor hold a lock that thread takes before destroying.
void MDDeallocateHWnd(MDHANDLE window);
// Queues a message for the window from any thread. False when the window does not exist.
bool MDPostMessage(MDHANDLE window, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Runs the procedure now, on the calling thread. Returns 0 for an unknown window.
intptr_t MDSendMessage(MDHANDLE window, uint32_t msg, uintptr_t wParam, intptr_t lParam);
