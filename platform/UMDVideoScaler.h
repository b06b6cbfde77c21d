// UMDVideoScaler.h - brings a decoded picture to the window's size and pixel layout in software,
// reading the decoder's planes where they are and writing straight into the image the X server
// shows, whole or in bands of rows.
//
// Threads: one object is used by one thread at a time (the video sink's lock); the static
// functions may be called from any thread.
#pragma once

#include <gst/video/video.h>

#include <cstdint>
#include <memory>
#include <string>

struct SwsContext;

class TMDPictureScaler {
 public:
  // The output: 32-bit pixels, named by their bytes in memory (x is unused).
  enum class TPixels { BGRx, RGBx, xRGB, xBGR };

  explicit TMDPictureScaler(TPixels out);
  ~TMDPictureScaler();
  TMDPictureScaler(const TMDPictureScaler&) = delete;
  TMDPictureScaler& operator=(const TMDPictureScaler&) = delete;

  // Whether pictures in `format` can be scaled, and all such formats as a caps list value
  // ("{ I420, YV12, ... }").
  static bool Supports(GstVideoFormat format);
  static std::string FormatList();

  // Scales the whole of `frame` to width x height pixels at `out` (`stride` bytes a row), with
  // a bilinear filter and the picture's own colour matrix and range. False for a format that is
  // not supported, a size below one pixel or when the converter cannot be set up.
  bool Scale(const GstVideoFrame& frame, uint8_t* out, int stride, int width, int height);

  // The same picture in bands of rows, so that the output need not be held whole: Begin takes
  // `frame` (the scaling pass runs here), then each Band writes output rows [first, first +
  // rows) at `out`, `stride` bytes a row. `frame` stays mapped until the last Band. A band
  // starts on an even row unless it is the first; any band height works. Bands in any order
  // give the bytes Scale gives. False as for Scale, or for rows outside the picture.
  bool Begin(const GstVideoFrame& frame, int width, int height);
  bool Band(int first, int rows, uint8_t* out, int stride);

 private:
  struct TSetup;
  bool Prepare(const GstVideoInfo& info, int width, int height);
  SwsContext* BandContext(int rows);

  TPixels FOut;
  std::unique_ptr<TSetup> FSetup;
};
