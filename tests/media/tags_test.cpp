// The tag store behind IMDTags: what a caller's buffer gets, and which picture is the cover.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UMDGstTags.h"

namespace {

GstSample* Picture(const std::vector<uint8_t>& bytes, const char* mime, int kind) {
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GstCaps* caps = gst_caps_new_empty_simple(mime);
  // The kind as a plain number: without the tag library's enum type no picture is the front cover.
  GstStructure* info = gst_structure_new("GstTagImageInfo", "image-type", G_TYPE_INT, kind, nullptr);
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, info);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return sample;
}

bool MergeTitle(TMDTagStore& store, const char* title) {
  GstTagList* tags = gst_tag_list_new(GST_TAG_TITLE, title, nullptr);
  const bool changed = store.Merge(tags);
  gst_tag_list_unref(tags);
  return changed;
}

TEST(Tags, TextsAreCopiedWhole_CutShort_OrRefused) {
  gst_init(nullptr, nullptr);
  TMDTagStore store;
  ASSERT_TRUE(MergeTitle(store, "Morning Tone"));  // 12 units
  EXPECT_FALSE(MergeTitle(store, "Morning Tone"));  // the same again is no change

  struct TCase {
    int32_t Field;
    int32_t Capacity;
    HRESULT Status;
    std::u16string Text;
    int32_t Length;
  } const cases[] = {
      {MDTAG_TITLE, 13, S_OK, u"Morning Tone", 12},
      {MDTAG_TITLE, 5, S_FALSE, u"Morn", 12},       // cut short, terminated
      {MDTAG_TITLE, 1, S_FALSE, u"", 12},
      {MDTAG_ARTIST, 8, S_FALSE, u"", 0},           // no such tag
      {MDTAG_STREAM_TITLE, 8, S_FALSE, u"", 0},
      {99, 8, E_FAIL, u"", 0},                      // unknown field
  };
  for (const TCase& c : cases) {
    std::u16string buffer(16, u'#');
    int32_t length = -1;
    EXPECT_EQ(store.GetTag(c.Field, buffer.data(), c.Capacity, &length), c.Status) << c.Field << "/" << c.Capacity;
    EXPECT_EQ(length, c.Length) << c.Field << "/" << c.Capacity;
    if (c.Status != E_FAIL) {
      EXPECT_EQ(std::u16string(buffer.c_str()), c.Text) << c.Field << "/" << c.Capacity;
      // Nothing past the capacity is touched.
      EXPECT_EQ(buffer[c.Capacity], u'#') << c.Field << "/" << c.Capacity;
    }
  }
  int32_t length = -1;
  EXPECT_EQ(store.GetTag(MDTAG_TITLE, nullptr, 0, &length), S_FALSE);  // asking for the length
  EXPECT_EQ(length, 12);
  EXPECT_EQ(store.GetTag(MDTAG_TITLE, nullptr, 4, &length), E_POINTER);
}

TEST(Tags, TheCoverIsCopiedWholeOrNotAtAll) {
  gst_init(nullptr, nullptr);
  TMDTagStore store;
  int32_t size = -1;
  EXPECT_EQ(store.GetCover(nullptr, 0, &size, nullptr, 0), S_FALSE);
  EXPECT_EQ(size, 0);

  const std::vector<uint8_t> back{1, 2, 3}, front{9, 8, 7, 6, 5};
  GstSample* other = Picture(back, "image/jpeg", 2);
  GstTagList* first = gst_tag_list_new(GST_TAG_IMAGE, other, nullptr);
  ASSERT_TRUE(store.Merge(first));
  gst_tag_list_unref(first);
  gst_sample_unref(other);

  // A later picture replaces one that is not the front cover.
  GstTagList* tags = gst_tag_list_new_empty();
  GstSample* cover = Picture(front, "image/png", 1);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GST_TYPE_SAMPLE);
  g_value_take_boxed(&value, cover);
  gst_tag_list_add_value(tags, GST_TAG_MERGE_APPEND, GST_TAG_IMAGE, &value);
  g_value_unset(&value);
  const bool changed = store.Merge(tags);
  gst_tag_list_unref(tags);
  EXPECT_TRUE(changed);

  char16_t mime[16] = {};
  std::vector<uint8_t> small(4, 0xEE), whole(5, 0);
  EXPECT_EQ(store.GetCover(nullptr, 0, &size, mime, 16), MD_E_SMALL_BUFFER);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::u16string(mime), u"image/png");
  EXPECT_EQ(store.GetCover(small.data(), 4, &size, nullptr, 0), MD_E_SMALL_BUFFER);
  EXPECT_EQ(small, std::vector<uint8_t>(4, 0xEE));  // never a cut picture
  EXPECT_EQ(store.GetCover(whole.data(), 5, &size, nullptr, 0), S_OK);
  EXPECT_EQ(whole, front);

  const uint32_t before = store.ChangeCount();
  store.Clear();
  EXPECT_GT(store.ChangeCount(), before);
  EXPECT_EQ(store.GetCover(nullptr, 0, &size, nullptr, 0), S_FALSE);
}

}  // namespace
