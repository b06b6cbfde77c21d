// UMDVideoSink.cpp - the scaling video sink: an X connection of its own, a shared-memory image
// of the picture's size on the screen, and the scaler writing into it.
#include "UMDVideoSink.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <gst/video/gstvideosink.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "UMDVideoScaler.h"
#include "UMDXErrors.h"

namespace {

// Rows in a band of the picture sent to the server (even: 4:2:0 chroma rows serve two rows).
constexpr int kBandRows = 64;

// The 32-bit layout of a TrueColor visual's pixels in memory; false for any other visual.
bool PixelsOf(Display* d, Visual* v, int depth, TMDPictureScaler::TPixels* out) {
  if (!v || v->c_class != TrueColor) return false;
  int count = 0, bpp = 0;
  if (XPixmapFormatValues* f = XListPixmapFormats(d, &count)) {
    for (int i = 0; i < count; ++i)
      if (f[i].depth == depth) bpp = f[i].bits_per_pixel;
    XFree(f);
  }
  if (bpp != 32 || v->green_mask != 0xFF00) return false;
  const bool lsb = ImageByteOrder(d) == LSBFirst;
  if (v->red_mask == 0xFF0000 && v->blue_mask == 0xFF)
    *out = lsb ? TMDPictureScaler::TPixels::BGRx : TMDPictureScaler::TPixels::xRGB;
  else if (v->red_mask == 0xFF && v->blue_mask == 0xFF0000)
    *out = lsb ? TMDPictureScaler::TPixels::RGBx : TMDPictureScaler::TPixels::xBGR;
  else
    return false;
  return true;
}

// Everything the sink draws with. Lock guards all fields but the wake-up pipe and the thread.
class TSinkState {
 public:
  ~TSinkState() { Close(); }

  // Opens the X connection named by DISPLAY and starts watching it; false when there is none
  // or its screen's pixels are not 32-bit TrueColor.
  bool Open();
  void Close();
  void SetWindow(Window w);
  bool HasWindow() {
    std::lock_guard<std::mutex> g(Lock);
    return Target != 0;
  }
  void SetInfo(const GstVideoInfo& info);
  void Show(GstBuffer* buffer);
  void Redraw();
  void Forget();

 private:
  struct TBand {
    XImage* Image = nullptr;
    XShmSegmentInfo Shm{};
    bool Shared = false;
  };
  void Watch();
  bool HandleEvents_unlocked();
  void Draw_unlocked();
  bool EnsureImages_unlocked(int width, int rows);
  bool MakeImage_unlocked(TBand& band, int width, int rows);
  void FreeImages_unlocked();
  void Select_unlocked();

  std::mutex Lock;
  Display* X = nullptr;
  Window Target = 0;            // the window drawn into (not ours)
  Visual* TargetVisual = nullptr;
  int TargetDepth = 0;
  GC Gc = nullptr;
  int WinWidth = 0, WinHeight = 0;
  bool Mapped = false;
  bool BordersDrawn = false;
  int LastX = -1, LastY = -1, LastW = 0, LastH = 0;  // the picture's rectangle drawn last
  GstVideoInfo Info;
  bool HaveInfo = false;
  GstBuffer* Last = nullptr;  // the picture shown last (one reference)
  std::unique_ptr<TMDPictureScaler> Scaler;
  TMDPictureScaler::TPixels Pixels = TMDPictureScaler::TPixels::BGRx;
  bool ShmUsable = false;
  // The picture goes to the server in bands of rows, through two images used in turn: while the
  // server copies one band the next one is made in the other image. Two bands take far less
  // memory than an image of the whole picture (a few hundred kilobytes against 2 MB for a
  // window of 960x540, 8 MB full screen).
  TBand Bands[2];
  int BandWidth = 0, BandRows = 0;  // BandWidth: the picture's width, an image may be wider

  int Wake[2] = {-1, -1};
  std::thread Events;
};

bool TSinkState::Open() {
  std::lock_guard<std::mutex> g(Lock);
  if (X) return true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* d = XOpenDisplay(name);
  if (!d) return false;
  TMDPictureScaler::TPixels pixels;
  if (!PixelsOf(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)), &pixels) ||
      pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(d);
    return false;
  }
  // The window belongs to another client, which may destroy it at any time.
  MDXBeginErrors();
  X = d;
  int major = 0, minor = 0;
  Bool pixmaps = False;
  ShmUsable = XShmQueryVersion(d, &major, &minor, &pixmaps);
  TargetVisual = DefaultVisual(d, DefaultScreen(d));
  TargetDepth = DefaultDepth(d, DefaultScreen(d));
  Pixels = pixels;
  Scaler = std::make_unique<TMDPictureScaler>(Pixels);
  if (Target) Select_unlocked();
  Events = std::thread([this] { Watch(); });
  return true;
}

void TSinkState::Close() {
  if (Events.joinable()) {
    const char one = 1;
    (void)!write(Wake[1], &one, 1);
    Events.join();
  }
  std::lock_guard<std::mutex> g(Lock);
  gst_buffer_replace(&Last, nullptr);
  if (X) {
    FreeImages_unlocked();
    if (Gc) XFreeGC(X, Gc);
    Gc = nullptr;
    if (Target) XSelectInput(X, Target, NoEventMask);
    XSync(X, False);
    XCloseDisplay(X);
    MDXEndErrors(X);
    X = nullptr;
  }
  for (int& fd : Wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  Scaler.reset();
}

void TSinkState::SetWindow(Window w) {
  std::lock_guard<std::mutex> g(Lock);
  if (w == Target) return;
  if (X && Target) {
    XSelectInput(X, Target, NoEventMask);
    if (Gc) XFreeGC(X, Gc);
    Gc = nullptr;
  }
  Target = w;
  Mapped = false;
  if (X && Target) Select_unlocked();
}

// Asks for the target window's events and takes its size, state and visual.
void TSinkState::Select_unlocked() {
  XSelectInput(X, Target, StructureNotifyMask | ExposureMask);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(X, Target, &a)) {
    Target = 0;  // gone already
    return;
  }
  WinWidth = a.width;
  WinHeight = a.height;
  Mapped = a.map_state != IsUnmapped;
  BordersDrawn = false;
  if (a.visual != TargetVisual || a.depth != TargetDepth) {
    TMDPictureScaler::TPixels pixels;
    FreeImages_unlocked();
    TargetVisual = a.visual;
    TargetDepth = a.depth;
    if (PixelsOf(X, a.visual, a.depth, &pixels)) {
      Pixels = pixels;
      Scaler = std::make_unique<TMDPictureScaler>(Pixels);
    } else {
      Scaler.reset();  // a window we cannot draw into: the pictures are dropped
    }
  }
  Gc = XCreateGC(X, Target, 0, nullptr);
  XSetForeground(X, Gc, BlackPixel(X, DefaultScreen(X)));
}

void TSinkState::SetInfo(const GstVideoInfo& info) {
  std::lock_guard<std::mutex> g(Lock);
  Info = info;
  HaveInfo = true;
  // A picture of the old format cannot be read with the new description.
  gst_buffer_replace(&Last, nullptr);
}

void TSinkState::Show(GstBuffer* buffer) {
  std::lock_guard<std::mutex> g(Lock);
  gst_buffer_replace(&Last, buffer);
  Draw_unlocked();
  // Waiting for the server may have read the window's events: they are not seen by the watcher.
  if (HandleEvents_unlocked()) Draw_unlocked();
}

void TSinkState::Redraw() {
  std::lock_guard<std::mutex> g(Lock);
  BordersDrawn = false;
  Draw_unlocked();
}

void TSinkState::Forget() {
  std::lock_guard<std::mutex> g(Lock);
  gst_buffer_replace(&Last, nullptr);
}

void TSinkState::Watch() {
  int fd;
  {
    std::lock_guard<std::mutex> g(Lock);
    fd = ConnectionNumber(X);
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {Wake[0], POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents || (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    std::lock_guard<std::mutex> g(Lock);
    if (HandleEvents_unlocked()) Draw_unlocked();
  }
}

// Takes the window's queued events; true when the picture must be drawn again.
bool TSinkState::HandleEvents_unlocked() {
  bool redraw = false;
  while (XPending(X) > 0) {
    XEvent e;
    XNextEvent(X, &e);
    if (e.xany.window != Target || !Target) continue;
    switch (e.type) {
      case Expose:
        BordersDrawn = false;
        if (e.xexpose.count == 0) redraw = true;
        break;
      case ConfigureNotify:
        if (e.xconfigure.width != WinWidth || e.xconfigure.height != WinHeight) {
          WinWidth = e.xconfigure.width;
          WinHeight = e.xconfigure.height;
          BordersDrawn = false;
          redraw = true;
        }
        break;
      case MapNotify:
        Mapped = true;  // the exposure follows
        break;
      case UnmapNotify:
        Mapped = false;
        break;
      case DestroyNotify:
        Target = 0;
        if (Gc) XFreeGC(X, Gc);
        Gc = nullptr;
        break;
      default:
        break;
    }
  }
  return redraw && Mapped;
}

void TSinkState::Draw_unlocked() {
  if (!X || !Target || !Gc || !Last || !HaveInfo || !Mapped || !Scaler || WinWidth < 1 || WinHeight < 1)
    return;
  // The largest rectangle of the picture's display aspect ratio, centred in the window.
  const int pw = GST_VIDEO_INFO_WIDTH(&Info), ph = GST_VIDEO_INFO_HEIGHT(&Info);
  const int parN = GST_VIDEO_INFO_PAR_N(&Info) > 0 ? GST_VIDEO_INFO_PAR_N(&Info) : 1;
  const int parD = GST_VIDEO_INFO_PAR_D(&Info) > 0 ? GST_VIDEO_INFO_PAR_D(&Info) : 1;
  if (pw < 1 || ph < 1) return;
  const double aspect = double(pw) * parN / (double(ph) * parD);
  int w = WinWidth, h = static_cast<int>(std::lround(WinWidth / aspect));
  if (h > WinHeight) {
    h = WinHeight;
    w = static_cast<int>(std::lround(WinHeight * aspect));
  }
  w = std::max(1, std::min(w, WinWidth));
  h = std::max(1, std::min(h, WinHeight));
  const int x = (WinWidth - w) / 2, y = (WinHeight - h) / 2;
  // Bands of an even number of rows: a 4:2:0 picture's chroma rows are shared by row pairs.
  const int bandRows = std::min(h, kBandRows);
  if (!EnsureImages_unlocked(w, bandRows)) return;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &Info, Last, GST_MAP_READ)) return;
  bool scaled = Scaler->Begin(frame, w, h);
  for (int first = 0, n = 0; scaled && first < h; first += bandRows, ++n) {
    const int rows = std::min(bandRows, h - first);
    TBand& band = Bands[n % 2];
    // The server must be done with this image's last band before it is written again.
    if (n >= 2 && band.Shared) XSync(X, False);
    scaled = Scaler->Band(first, rows, reinterpret_cast<uint8_t*>(band.Image->data), band.Image->bytes_per_line);
    if (!scaled) break;
    if (band.Shared)
      XShmPutImage(X, Target, Gc, band.Image, 0, 0, x, y + first, w, rows, False);
    else
      XPutImage(X, Target, Gc, band.Image, 0, 0, x, y + first, w, rows);
  }
  gst_video_frame_unmap(&frame);
  if (!scaled) return;
  if (!BordersDrawn || x != LastX || y != LastY || w != LastW || h != LastH) {
    // Black around the picture: what an earlier, larger picture left there is painted over.
    if (y > 0) XFillRectangle(X, Target, Gc, 0, 0, WinWidth, y);
    if (y + h < WinHeight) XFillRectangle(X, Target, Gc, 0, y + h, WinWidth, WinHeight - y - h);
    if (x > 0) XFillRectangle(X, Target, Gc, 0, y, x, h);
    if (x + w < WinWidth) XFillRectangle(X, Target, Gc, x + w, y, WinWidth - x - w, h);
    BordersDrawn = true;
    LastX = x, LastY = y, LastW = w, LastH = h;
  }
  // The server has read the images when this returns, so the next picture may overwrite them.
  XSync(X, False);
}

// An image for a width x height picture, shared with the server where it can attach it.
bool TSinkState::EnsureImages_unlocked(int width, int rows) {
  if (Bands[0].Image && BandWidth == width && BandRows == rows) return true;
  FreeImages_unlocked();
  for (TBand& band : Bands)
    if (!MakeImage_unlocked(band, width, rows)) {
      FreeImages_unlocked();
      return false;
    }
  BandWidth = width;
  BandRows = rows;
  return true;
}

bool TSinkState::MakeImage_unlocked(TBand& band, int width, int rows) {
  // Rows of whole 16-pixel groups keep every row aligned for the scaler.
  const int rowPixels = (width + 15) & ~15;
  if (ShmUsable) {
    band.Image = XShmCreateImage(X, TargetVisual, TargetDepth, ZPixmap, nullptr, &band.Shm, rowPixels, rows);
    if (band.Image) {
      band.Shm.shmid = shmget(IPC_PRIVATE, size_t(band.Image->bytes_per_line) * rows, IPC_CREAT | 0600);
      void* at = band.Shm.shmid >= 0 ? shmat(band.Shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
      bool attached = false;
      if (at != reinterpret_cast<void*>(-1)) {
        band.Shm.shmaddr = band.Image->data = static_cast<char*>(at);
        band.Shm.readOnly = False;
        const unsigned long serial = NextRequest(X);
        XShmAttach(X, &band.Shm);
        XSync(X, False);
        attached = !MDXErrorSince(X, serial);
        if (!attached) shmdt(at);
      }
      if (band.Shm.shmid >= 0) shmctl(band.Shm.shmid, IPC_RMID, nullptr);  // goes once both sides detach
      if (attached) {
        band.Shared = true;
      } else {
        // A server on another machine (or in another IPC namespace): plain images from now on.
        band.Image->data = nullptr;
        XDestroyImage(band.Image);
        band.Image = nullptr;
        ShmUsable = false;
      }
    }
  }
  if (!band.Image) {
    band.Image = XCreateImage(X, TargetVisual, TargetDepth, ZPixmap, 0, nullptr, rowPixels, rows, 32, 0);
    if (!band.Image) return false;
    band.Image->data = static_cast<char*>(std::malloc(size_t(band.Image->bytes_per_line) * rows));
    if (!band.Image->data) {
      XDestroyImage(band.Image);
      band.Image = nullptr;
      return false;
    }
  }
  return band.Image->bits_per_pixel == 32;
}

void TSinkState::FreeImages_unlocked() {
  for (TBand& band : Bands) {
    if (!band.Image) continue;
    if (band.Shared) {
      XShmDetach(X, &band.Shm);
      XSync(X, False);
      shmdt(band.Shm.shmaddr);
      band.Image->data = nullptr;
    }
    XDestroyImage(band.Image);  // frees a plain image's pixels
    band = TBand{};
  }
  BandWidth = BandRows = 0;
}

}  // namespace

// ---- the element ------------------------------------------------------------------------------

struct TMDScalingSink {
  GstVideoSink Parent;
  TSinkState* State;
};
struct TMDScalingSinkClass {
  GstVideoSinkClass Parent;
};

static void md_scaling_sink_overlay_init(GstVideoOverlayInterface* iface);

G_DEFINE_TYPE_WITH_CODE(TMDScalingSink, md_scaling_sink, GST_TYPE_VIDEO_SINK,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_VIDEO_OVERLAY, md_scaling_sink_overlay_init))

namespace {

TSinkState* StateOf(gpointer sink) { return reinterpret_cast<TMDScalingSink*>(sink)->State; }

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !StateOf(element)->Open())
    return GST_STATE_CHANGE_FAILURE;
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(md_scaling_sink_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) StateOf(element)->Forget();
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) StateOf(element)->Close();
  return ret;
}

gboolean SetInfo(GstVideoSink* sink, GstCaps*, const GstVideoInfo* info) {
  StateOf(sink)->SetInfo(*info);
  // The application names the window now (synchronously, from the bus), as with any overlay.
  if (!StateOf(sink)->HasWindow()) gst_video_overlay_prepare_window_handle(GST_VIDEO_OVERLAY(sink));
  return TRUE;
}

GstFlowReturn ShowFrame(GstVideoSink* sink, GstBuffer* buffer) {
  StateOf(sink)->Show(buffer);
  return GST_FLOW_OK;
}

// The planes are read where they are, with any layout. Offering a pool of plain video buffers
// lets a decoder decode straight into buffers it then hands on (it pads and aligns them to its
// needs through the pool's configuration) instead of copying every picture out of its own.
gboolean ProposeAllocation(GstBaseSink*, GstQuery* query) {
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  GstCaps* caps = nullptr;
  gboolean needPool = FALSE;
  gst_query_parse_allocation(query, &caps, &needPool);
  GstVideoInfo info;
  if (!needPool || !caps || !gst_video_info_from_caps(&info, caps)) return TRUE;
  GstBufferPool* pool = gst_video_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), 2, 0);
  gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  if (gst_buffer_pool_set_config(pool, config))
    gst_query_add_allocation_pool(query, pool, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), 2, 0);
  gst_object_unref(pool);
  return TRUE;
}

void Finalize(GObject* object) {
  delete StateOf(object);
  G_OBJECT_CLASS(md_scaling_sink_parent_class)->finalize(object);
}

}  // namespace

static void md_scaling_sink_init(TMDScalingSink* sink) { sink->State = new TSinkState(); }

static void md_scaling_sink_class_init(TMDScalingSinkClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = Finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  element->change_state = ChangeState;
  GST_BASE_SINK_CLASS(klass)->propose_allocation = ProposeAllocation;
  GST_VIDEO_SINK_CLASS(klass)->set_info = SetInfo;
  GST_VIDEO_SINK_CLASS(klass)->show_frame = ShowFrame;
  const std::string caps = "video/x-raw, format=(string)" + TMDPictureScaler::FormatList() +
                           ", width=(int)[1, 2147483647], height=(int)[1, 2147483647]"
                           ", framerate=(fraction)[0/1, 2147483647/1]";
  GstCaps* sinkCaps = gst_caps_from_string(caps.c_str());
  gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sinkCaps));
  gst_caps_unref(sinkCaps);
  gst_element_class_set_static_metadata(element, "Midavo scaling video sink", "Sink/Video",
                                        "Scales pictures to an X window in software", "Midavo");
}

static void md_scaling_sink_overlay_init(GstVideoOverlayInterface* iface) {
  iface->set_window_handle = [](GstVideoOverlay* overlay, guintptr handle) {
    StateOf(overlay)->SetWindow(static_cast<Window>(handle));
  };
  iface->expose = [](GstVideoOverlay* overlay) { StateOf(overlay)->Redraw(); };
}

GstElement* MDMakeScalingVideoSink() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    registered = gst_element_register(nullptr, "mdvideosink", GST_RANK_NONE, md_scaling_sink_get_type());
  });
  return registered ? gst_element_factory_make("mdvideosink", nullptr) : nullptr;
}

bool MDXServerHasXVideo() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* d = XOpenDisplay(name);
  if (!d) return false;
  int opcode = 0, event = 0, error = 0;
  const bool has = XQueryExtension(d, "XVideo", &opcode, &event, &error);
  XCloseDisplay(d);
  return has;
}
