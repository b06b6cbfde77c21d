// The picture scaler on its own: a two-colour picture made in each of the decoders' usual
// formats and colour descriptions by GStreamer's converter, scaled by ours to an odd size; the
// colours must come back where they were.
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "UMDPlatform.h"
#include "UMDVideoScaler.h"

namespace {

struct TRgb {
  int R, G, B;
};

constexpr int kWidth = 64, kHeight = 32;
constexpr TRgb kLeft{220, 40, 30}, kRight{30, 60, 210};  // red and blue, inside every range
constexpr TRgb kLower{40, 200, 50};

// The two-colour picture in `format` with the colour description `colorimetry`, made from RGB by
// GStreamer's own converter.
// With `rows`, the left half's lower part is green, so that rows differ too.
GstBuffer* MakePicture(GstVideoFormat format, const char* colorimetry, GstVideoInfo* info, bool rows = false) {
  GstVideoInfo rgb;
  gst_video_info_set_format(&rgb, GST_VIDEO_FORMAT_RGBx, kWidth, kHeight);
  GstBuffer* source = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&rgb), nullptr);
  GstVideoFrame in;
  gst_video_frame_map(&in, &rgb, source, GST_MAP_WRITE);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 0)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0);
    for (int x = 0; x < kWidth; ++x) {
      const TRgb& c = x >= kWidth / 2 ? kRight : rows && y >= kHeight * 5 / 8 ? kLower : kLeft;
      row[4 * x] = uint8_t(c.R), row[4 * x + 1] = uint8_t(c.G), row[4 * x + 2] = uint8_t(c.B), row[4 * x + 3] = 0;
    }
  }
  gst_video_info_set_format(info, format, kWidth, kHeight);
  if (colorimetry) {
    EXPECT_TRUE(gst_video_colorimetry_from_string(&info->colorimetry, colorimetry));
  }
  GstBuffer* picture = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(info), nullptr);
  GstVideoFrame out;
  gst_video_frame_map(&out, info, picture, GST_MAP_WRITE);
  GstVideoConverter* convert = gst_video_converter_new(&rgb, info, nullptr);
  gst_video_converter_frame(convert, &in, &out);
  gst_video_converter_free(convert);
  gst_video_frame_unmap(&out);
  gst_video_frame_unmap(&in);
  gst_buffer_unref(source);
  return picture;
}

::testing::AssertionResult Near(const TRgb& got, const TRgb& want) {
  const int tolerance = 8;
  if (std::abs(got.R - want.R) <= tolerance && std::abs(got.G - want.G) <= tolerance &&
      std::abs(got.B - want.B) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.R << "," << got.G << "," << got.B << " want " << want.R
                                       << "," << want.G << "," << want.B;
}

TEST(PictureScaler, KeepsColoursAndPlacesInEveryFormat) {
  ASSERT_TRUE(MDInitMedia());
  const struct {
    GstVideoFormat Format;
    const char* Colorimetry;  // nil: the format's default
  } cases[] = {
      {GST_VIDEO_FORMAT_I420, "bt709"},      {GST_VIDEO_FORMAT_I420, "bt601"},
      {GST_VIDEO_FORMAT_I420, "1:4:0:0"},  // full range, as from a camera's JPEG
      {GST_VIDEO_FORMAT_YV12, "bt709"},      {GST_VIDEO_FORMAT_NV12, "bt709"},
      {GST_VIDEO_FORMAT_NV21, "bt601"},      {GST_VIDEO_FORMAT_Y42B, "bt709"},
      {GST_VIDEO_FORMAT_Y444, "bt601"},      {GST_VIDEO_FORMAT_YUY2, "bt709"},
      {GST_VIDEO_FORMAT_I420_10LE, "bt709"}, {GST_VIDEO_FORMAT_Y444_10LE, "bt709"},
      {GST_VIDEO_FORMAT_BGRx, nullptr},      {GST_VIDEO_FORMAT_RGB, nullptr},
  };
  // The output's pixel layouts: where red, green and blue sit in each 4-byte pixel.
  const struct {
    TMDPictureScaler::TPixels Pixels;
    int R, G, B;
  } layouts[] = {{TMDPictureScaler::TPixels::BGRx, 2, 1, 0}, {TMDPictureScaler::TPixels::xRGB, 1, 2, 3}};
  // Shrunk to an odd size, and kept at the picture's own size.
  const int sizes[][2] = {{23, 11}, {kWidth, kHeight}};
  for (const auto& c : cases) {
    for (const auto& layout : layouts) {
      for (const auto& size : sizes) {
        SCOPED_TRACE(std::string(gst_video_format_to_string(c.Format)) + " " + (c.Colorimetry ? c.Colorimetry : "") +
                     " to " + std::to_string(size[0]) + "x" + std::to_string(size[1]) + " layout " +
                     std::to_string(layout.R));
        ASSERT_TRUE(TMDPictureScaler::Supports(c.Format));
        GstVideoInfo info;
        GstBuffer* picture = MakePicture(c.Format, c.Colorimetry, &info);
        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, picture, GST_MAP_READ));
        const int w = size[0], h = size[1], stride = (w + 15) / 16 * 64;
        std::vector<uint8_t> out(size_t(stride) * h, 0xEE);
        TMDPictureScaler scaler(layout.Pixels);
        EXPECT_TRUE(scaler.Scale(frame, out.data(), stride, w, h));
        // Twice with the same converter: what it keeps between pictures must not change them.
        EXPECT_TRUE(scaler.Scale(frame, out.data(), stride, w, h));
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(picture);
        auto at = [&](int x, int y) {
          const uint8_t* p = out.data() + size_t(y) * stride + 4 * x;
          return TRgb{p[layout.R], p[layout.G], p[layout.B]};
        };
        for (int y : {0, h / 2, h - 1}) {
          EXPECT_TRUE(Near(at(1, y), kLeft)) << "left, row " << y;
          EXPECT_TRUE(Near(at(w / 2 - 3, y), kLeft)) << "left of the middle, row " << y;
          EXPECT_TRUE(Near(at(w / 2 + 3, y), kRight)) << "right of the middle, row " << y;
          EXPECT_TRUE(Near(at(w - 1, y), kRight)) << "right, row " << y;
        }
      }
    }
  }
}

// The window's image is drawn in bands of rows, made in any order: band by band, every format
// gives the whole picture's colours, each row in its place. (The library may pick other code for
// a band than for the whole picture, so colours are compared within the usual tolerance, away
// from the picture's colour edges.)
TEST(PictureScaler, BandsGiveTheWholePicture) {
  ASSERT_TRUE(MDInitMedia());
  const GstVideoFormat formats[] = {GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_NV12,      GST_VIDEO_FORMAT_Y42B,
                                    GST_VIDEO_FORMAT_YUY2, GST_VIDEO_FORMAT_I420_10LE, GST_VIDEO_FORMAT_BGRx,
                                    GST_VIDEO_FORMAT_GRAY8};
  const int sizes[][2] = {{23, 11}, {40, 21}, {kWidth, kHeight}};
  for (GstVideoFormat format : formats) {
    for (const auto& size : sizes) {
      for (int bandRows : {2, 4, 6}) {
        const int w = size[0], h = size[1], stride = (w + 15) / 16 * 64;
        SCOPED_TRACE(std::string(gst_video_format_to_string(format)) + " to " + std::to_string(w) + "x" +
                     std::to_string(h) + " in bands of " + std::to_string(bandRows));
        GstVideoInfo info;
        GstBuffer* picture = MakePicture(format, nullptr, &info, true);
        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, picture, GST_MAP_READ));
        std::vector<uint8_t> whole(size_t(stride) * h, 0), banded(size_t(stride) * h, 0);
        TMDPictureScaler scaler(TMDPictureScaler::TPixels::BGRx);
        ASSERT_TRUE(scaler.Scale(frame, whole.data(), stride, w, h));
        std::vector<uint8_t> band(size_t(stride) * bandRows);
        ASSERT_TRUE(scaler.Begin(frame, w, h));
        // Last band first: a band's rows must not depend on the band made before it.
        std::vector<int> firsts;
        for (int y = 0; y < h; y += bandRows) firsts.insert(firsts.begin(), y);
        for (int y : firsts) {
          const int rows = std::min(bandRows, h - y);
          ASSERT_TRUE(scaler.Band(y, rows, band.data(), stride)) << "band at " << y;
          for (int r = 0; r < rows; ++r)
            std::copy_n(band.data() + size_t(r) * stride, size_t(w) * 4, banded.data() + size_t(y + r) * stride);
        }
        EXPECT_FALSE(scaler.Band(h - 1, 2, band.data(), stride)) << "rows past the picture";
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(picture);
        auto at = [&](const std::vector<uint8_t>& out, int x, int y) {
          const uint8_t* p = out.data() + size_t(y) * stride + 4 * x;
          return TRgb{p[2], p[1], p[0]};
        };
        const int edge = h * 5 / 8;  // where the left half turns green
        for (int y = 0; y < h; ++y) {
          if (std::abs(y - edge) <= 3) continue;
          for (int x = 0; x < w; ++x) {
            if (std::abs(x - w / 2) <= 3) continue;
            ASSERT_TRUE(Near(at(banded, x, y), at(whole, x, y))) << "at " << x << "," << y;
          }
        }
        if (format != GST_VIDEO_FORMAT_GRAY8) {
          EXPECT_TRUE(Near(at(banded, 1, 0), kLeft));
          EXPECT_TRUE(Near(at(banded, 1, h - 1), kLower));
        }
      }
    }
  }
}

TEST(PictureScaler, RefusesWhatItCannotDo) {
  ASSERT_TRUE(MDInitMedia());
  EXPECT_FALSE(TMDPictureScaler::Supports(GST_VIDEO_FORMAT_v210));
  GstVideoInfo info;
  GstBuffer* picture = MakePicture(GST_VIDEO_FORMAT_I420, "bt709", &info);
  GstVideoFrame frame;
  ASSERT_TRUE(gst_video_frame_map(&frame, &info, picture, GST_MAP_READ));
  std::vector<uint8_t> out(64 * 4 * 4);
  TMDPictureScaler scaler(TMDPictureScaler::TPixels::BGRx);
  EXPECT_FALSE(scaler.Scale(frame, out.data(), 64 * 4, 0, 4)) << "no width";
  EXPECT_FALSE(scaler.Scale(frame, out.data(), 8, 64, 4)) << "rows shorter than the width";
  EXPECT_FALSE(scaler.Scale(frame, nullptr, 64 * 4, 64, 4));
  gst_video_frame_unmap(&frame);
  gst_buffer_unref(picture);
}

}  // namespace
