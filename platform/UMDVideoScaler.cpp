// UMDVideoScaler.cpp - the picture scaler over libswscale.
//
// A YUV picture goes through two passes: first it is scaled to the output's size in 8-bit planar
// YUV (4:2:0 for 4:2:0 pictures, else 4:2:2: no colour arithmetic, little chroma), then the small
// picture's colours are converted without scaling, which the library does with its fastest code.
// For a 1080p picture in a window of about 900x500 that costs two thirds of scaling and
// converting in one pass for 8-bit 4:2:0, and a third for 10-bit 4:4:4, whose one pass takes the
// library's slow general path. The picture is the same as one pass gives: either way the output
// stage uses one chroma sample for two neighbouring pixels of a row. RGB and grey pictures go in
// one pass.
#include "UMDVideoScaler.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

struct TFormat {
  GstVideoFormat Gst;
  AVPixelFormat Av;
  bool SwapChroma;  // YV12: the V plane comes before the U plane
};

constexpr TFormat kFormats[] = {
    {GST_VIDEO_FORMAT_I420, AV_PIX_FMT_YUV420P, false},
    {GST_VIDEO_FORMAT_YV12, AV_PIX_FMT_YUV420P, true},
    {GST_VIDEO_FORMAT_NV12, AV_PIX_FMT_NV12, false},
    {GST_VIDEO_FORMAT_NV21, AV_PIX_FMT_NV21, false},
    {GST_VIDEO_FORMAT_Y42B, AV_PIX_FMT_YUV422P, false},
    {GST_VIDEO_FORMAT_Y444, AV_PIX_FMT_YUV444P, false},
    {GST_VIDEO_FORMAT_Y41B, AV_PIX_FMT_YUV411P, false},
    {GST_VIDEO_FORMAT_NV16, AV_PIX_FMT_NV16, false},
    {GST_VIDEO_FORMAT_YUY2, AV_PIX_FMT_YUYV422, false},
    {GST_VIDEO_FORMAT_UYVY, AV_PIX_FMT_UYVY422, false},
    {GST_VIDEO_FORMAT_I420_10LE, AV_PIX_FMT_YUV420P10LE, false},
    {GST_VIDEO_FORMAT_I422_10LE, AV_PIX_FMT_YUV422P10LE, false},
    {GST_VIDEO_FORMAT_Y444_10LE, AV_PIX_FMT_YUV444P10LE, false},
    {GST_VIDEO_FORMAT_P010_10LE, AV_PIX_FMT_P010LE, false},
    {GST_VIDEO_FORMAT_GRAY8, AV_PIX_FMT_GRAY8, false},
    {GST_VIDEO_FORMAT_GRAY16_LE, AV_PIX_FMT_GRAY16LE, false},
    {GST_VIDEO_FORMAT_BGRx, AV_PIX_FMT_BGR0, false},
    {GST_VIDEO_FORMAT_RGBx, AV_PIX_FMT_RGB0, false},
    {GST_VIDEO_FORMAT_xRGB, AV_PIX_FMT_0RGB, false},
    {GST_VIDEO_FORMAT_xBGR, AV_PIX_FMT_0BGR, false},
    {GST_VIDEO_FORMAT_BGRA, AV_PIX_FMT_BGRA, false},
    {GST_VIDEO_FORMAT_RGBA, AV_PIX_FMT_RGBA, false},
    {GST_VIDEO_FORMAT_ARGB, AV_PIX_FMT_ARGB, false},
    {GST_VIDEO_FORMAT_ABGR, AV_PIX_FMT_ABGR, false},
    {GST_VIDEO_FORMAT_RGB, AV_PIX_FMT_RGB24, false},
    {GST_VIDEO_FORMAT_BGR, AV_PIX_FMT_BGR24, false},
};

const TFormat* Find(GstVideoFormat f) {
  for (const TFormat& x : kFormats)
    if (x.Gst == f) return &x;
  return nullptr;
}

AVPixelFormat OutFormat(TMDPictureScaler::TPixels p) {
  switch (p) {
    case TMDPictureScaler::TPixels::RGBx: return AV_PIX_FMT_RGB0;
    case TMDPictureScaler::TPixels::xRGB: return AV_PIX_FMT_0RGB;
    case TMDPictureScaler::TPixels::xBGR: return AV_PIX_FMT_0BGR;
    case TMDPictureScaler::TPixels::BGRx: break;
  }
  return AV_PIX_FMT_BGR0;
}

int Colorspace(GstVideoColorMatrix m) {
  switch (m) {
    case GST_VIDEO_COLOR_MATRIX_BT709: return SWS_CS_ITU709;
    case GST_VIDEO_COLOR_MATRIX_FCC: return SWS_CS_FCC;
    case GST_VIDEO_COLOR_MATRIX_SMPTE240M: return SWS_CS_SMPTE240M;
    case GST_VIDEO_COLOR_MATRIX_BT2020: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
  }
}

// The 8-bit planar format a YUV picture is scaled into before its colours are converted, or
// AV_PIX_FMT_NONE for RGB and grey pictures.
AVPixelFormat MiddleFormat(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (!d || (d->flags & AV_PIX_FMT_FLAG_RGB) || d->nb_components < 3) return AV_PIX_FMT_NONE;
  return d->log2_chroma_w == 1 && d->log2_chroma_h == 1 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P;
}

// The picture's matrix and range in; full-range RGB out (no effect for RGB pictures).
void SetOutputColours(SwsContext* c, GstVideoColorMatrix matrix, GstVideoColorRange range) {
  sws_setColorspaceDetails(c, sws_getCoefficients(Colorspace(matrix)), range == GST_VIDEO_COLOR_RANGE_0_255 ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
}
void SetOutputColours(SwsContext* c, const GstVideoColorimetry& colours) {
  SetOutputColours(c, colours.matrix, colours.range);
}

int Half(int n) { return (n + 1) / 2; }

// The frame's planes in the library's order (YV12's chroma planes swapped).
void FramePlanes(const GstVideoFrame& frame, const uint8_t* planes[4], int strides[4]) {
  for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(&frame) && i < 4; ++i) {
    planes[i] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
    strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i);
  }
  const TFormat* f = Find(GST_VIDEO_FRAME_FORMAT(&frame));
  if (f && f->SwapChroma) {
    std::swap(planes[1], planes[2]);
    std::swap(strides[1], strides[2]);
  }
}
int Aligned(int n) { return (n + 63) & ~63; }

struct TFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

// What the converters were made for, and the small 4:2:0 picture between the two passes.
struct TMDPictureScaler::TSetup {
  GstVideoFormat Format = GST_VIDEO_FORMAT_UNKNOWN;
  int SrcWidth = 0, SrcHeight = 0, Width = 0, Height = 0;
  GstVideoColorMatrix Matrix = GST_VIDEO_COLOR_MATRIX_UNKNOWN;
  GstVideoColorRange Range = GST_VIDEO_COLOR_RANGE_UNKNOWN;
  SwsContext* Shrink = nullptr;   // first pass (4:2:0 that changes size), else nil
  SwsContext* Convert = nullptr;  // RGB and grey: the one pass into Whole, else nil
  std::unique_ptr<uint8_t, TFree> Middle;
  uint8_t* MiddlePlanes[3] = {};
  int MiddleStrides[3] = {};
  // Bands: the picture the colour pass reads (the middle one, the frame's own planes, or for
  // RGB and grey the whole output, made by Begin), its chroma's vertical shift, and a colour
  // pass for each band height met (a picture has at most two: the band and the last one).
  AVPixelFormat From = AV_PIX_FMT_NONE;
  const uint8_t* FromPlanes[4] = {};
  int FromStrides[4] = {};
  int FromChromaShift = 0;
  std::unique_ptr<uint8_t, TFree> Whole;  // RGB and grey: the output of the one pass
  int WholeStride = 0;
  SwsContext* BandConvert[2] = {};
  int BandRows[2] = {};

  ~TSetup() {
    sws_freeContext(Shrink);
    sws_freeContext(Convert);
    for (SwsContext* c : BandConvert) sws_freeContext(c);
  }
};

TMDPictureScaler::TMDPictureScaler(TPixels out) : FOut(out) {}
TMDPictureScaler::~TMDPictureScaler() = default;

bool TMDPictureScaler::Supports(GstVideoFormat format) { return Find(format) != nullptr; }

std::string TMDPictureScaler::FormatList() {
  std::string list = "{ ";
  for (const TFormat& f : kFormats) {
    if (list.size() > 2) list += ", ";
    list += gst_video_format_to_string(f.Gst);
  }
  return list + " }";
}

bool TMDPictureScaler::Prepare(const GstVideoInfo& info, int width, int height) {
  const GstVideoColorimetry& c = GST_VIDEO_INFO_COLORIMETRY(&info);
  TSetup* s = FSetup.get();
  if (s && s->Format == GST_VIDEO_INFO_FORMAT(&info) && s->SrcWidth == GST_VIDEO_INFO_WIDTH(&info) &&
      s->SrcHeight == GST_VIDEO_INFO_HEIGHT(&info) && s->Width == width && s->Height == height &&
      s->Matrix == c.matrix && s->Range == c.range)
    return true;
  FSetup.reset();
  const TFormat* f = Find(GST_VIDEO_INFO_FORMAT(&info));
  if (!f) return false;
  auto n = std::make_unique<TSetup>();
  n->Format = f->Gst;
  n->SrcWidth = GST_VIDEO_INFO_WIDTH(&info);
  n->SrcHeight = GST_VIDEO_INFO_HEIGHT(&info);
  n->Width = width;
  n->Height = height;
  n->Matrix = c.matrix;
  n->Range = c.range;
  const AVPixelFormat out = OutFormat(FOut);
  const int flags = SWS_BILINEAR;
  AVPixelFormat from = f->Av;
  const AVPixelFormat middle = MiddleFormat(f->Av);
  if (middle != AV_PIX_FMT_NONE && (middle != f->Av || width != n->SrcWidth || height != n->SrcHeight)) {
    const int chromaHeight = middle == AV_PIX_FMT_YUV420P ? Half(height) : height;
    n->MiddleStrides[0] = Aligned(width);
    n->MiddleStrides[1] = n->MiddleStrides[2] = Aligned(Half(width));
    const size_t luma = size_t(n->MiddleStrides[0]) * height;
    const size_t chroma = size_t(n->MiddleStrides[1]) * chromaHeight;
    n->Middle.reset(static_cast<uint8_t*>(std::aligned_alloc(64, luma + 2 * chroma + 64)));
    if (!n->Middle) return false;
    n->MiddlePlanes[0] = n->Middle.get();
    n->MiddlePlanes[1] = n->MiddlePlanes[0] + luma;
    n->MiddlePlanes[2] = n->MiddlePlanes[1] + chroma;
    n->Shrink = sws_getContext(n->SrcWidth, n->SrcHeight, f->Av, width, height, middle, flags,
                               nullptr, nullptr, nullptr);
    if (!n->Shrink) return false;
    // Both sides keep the picture's range: the pass only scales.
    const int* table = sws_getCoefficients(Colorspace(c.matrix));
    const int full = c.range == GST_VIDEO_COLOR_RANGE_0_255 ? 1 : 0;
    sws_setColorspaceDetails(n->Shrink, table, full, table, full, 0, 1 << 16, 1 << 16);
    from = middle;
  }
  n->From = from;
  if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(from)) n->FromChromaShift = d->log2_chroma_h;
  if (middle == AV_PIX_FMT_NONE) {
    // RGB and grey: one pass scales and converts (the colour passes of YUV are made per band).
    n->Convert = sws_getContext(n->SrcWidth, n->SrcHeight, from, width, height, out, flags, nullptr, nullptr,
                                nullptr);
    if (!n->Convert) return false;
    SetOutputColours(n->Convert, c);
  }
  FSetup = std::move(n);
  return true;
}

bool TMDPictureScaler::Scale(const GstVideoFrame& frame, uint8_t* out, int stride, int width, int height) {
  if (!out || width < 1 || height < 1 || stride < width * 4) return false;
  return Begin(frame, width, height) && Band(0, height, out, stride);
}

bool TMDPictureScaler::Begin(const GstVideoFrame& frame, int width, int height) {
  if (width < 1 || height < 1 || !Prepare(frame.info, width, height)) return false;
  TSetup* s = FSetup.get();
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  FramePlanes(frame, planes, strides);
  if (s->Shrink) {
    sws_scale(s->Shrink, planes, strides, 0, s->SrcHeight, s->MiddlePlanes, s->MiddleStrides);
    for (int i = 0; i < 3; ++i) {
      s->FromPlanes[i] = s->MiddlePlanes[i];
      s->FromStrides[i] = s->MiddleStrides[i];
    }
    s->FromPlanes[3] = nullptr;
    s->FromStrides[3] = 0;
    return true;
  }
  if (!s->Convert) {
    // Planar YUV of the output's size: the colour pass reads the frame's planes in bands.
    for (int i = 0; i < 4; ++i) {
      s->FromPlanes[i] = planes[i];
      s->FromStrides[i] = strides[i];
    }
    return true;
  }
  // RGB and grey scale and convert in one pass, which needs the whole picture at once.
  if (!s->Whole) {
    s->WholeStride = Aligned(width * 4);
    s->Whole.reset(static_cast<uint8_t*>(std::aligned_alloc(64, size_t(s->WholeStride) * height)));
    if (!s->Whole) return false;
  }
  uint8_t* dst[4] = {s->Whole.get(), nullptr, nullptr, nullptr};
  int dstStrides[4] = {s->WholeStride, 0, 0, 0};
  return sws_scale(s->Convert, planes, strides, 0, s->SrcHeight, dst, dstStrides) == height;
}

SwsContext* TMDPictureScaler::BandContext(int rows) {
  TSetup* s = FSetup.get();
  for (int i = 0; i < 2; ++i)
    if (s->BandConvert[i] && s->BandRows[i] == rows) return s->BandConvert[i];
  // The first height met (the band's own) keeps slot 0; any other height takes slot 1.
  const int slot = s->BandConvert[0] ? 1 : 0;
  sws_freeContext(s->BandConvert[slot]);
  s->BandConvert[slot] = sws_getContext(s->Width, rows, s->From, s->Width, rows, OutFormat(FOut), SWS_BILINEAR,
                                        nullptr, nullptr, nullptr);
  s->BandRows[slot] = rows;
  if (!s->BandConvert[slot]) return nullptr;
  SetOutputColours(s->BandConvert[slot], s->Matrix, s->Range);
  return s->BandConvert[slot];
}

bool TMDPictureScaler::Band(int first, int rows, uint8_t* out, int stride) {
  TSetup* s = FSetup.get();
  if (!s || !out || rows < 1 || first < 0 || first + rows > s->Height || stride < s->Width * 4) return false;
  if (s->Whole) {
    for (int r = 0; r < rows; ++r)
      std::memcpy(out + size_t(r) * stride, s->Whole.get() + size_t(first + r) * s->WholeStride, size_t(s->Width) * 4);
    return true;
  }
  if (first > 0 && (first & ((1 << s->FromChromaShift) - 1))) return false;
  SwsContext* c = BandContext(rows);
  if (!c) return false;
  const uint8_t* planes[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!s->FromPlanes[i]) continue;
    const int row = i == 1 || i == 2 ? first >> s->FromChromaShift : first;
    planes[i] = s->FromPlanes[i] + ptrdiff_t(row) * s->FromStrides[i];
  }
  uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
  int dstStrides[4] = {stride, 0, 0, 0};
  return sws_scale(c, planes, s->FromStrides, 0, rows, dst, dstStrides) == rows;
}
