// The picture scaler on its own: a two-colour picture made in each of the decoders' usual
// formats and colour descriptions by GStreamer's converter, scaled by ours to an odd size; the
// colours must come back where they were.
#include <gst/video/video.h>
#include <gtest/gtest.h>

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

// The two-colour picture in `format` with the colour description `colorimetry`, made from RGB by
// GStreamer's own converter.
GstBuffer* MakePicture(GstVideoFormat format, const char* colorimetry, GstVideoInfo* info) {
  GstVideoInfo rgb;
  gst_video_info_set_format(&rgb, GST_VIDEO_FORMAT_RGBx, kWidth, kHeight);
  GstBuffer* source = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&rgb), nullptr);
  GstVideoFrame in;
  gst_video_frame_map(&in, &rgb, source, GST_MAP_WRITE);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 0)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0);
    for (int x = 0; x < kWidth; ++x) {
      const TRgb& c = x < kWidth / 2 ? kLeft : kRight;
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
