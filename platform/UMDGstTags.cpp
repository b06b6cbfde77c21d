/*
 * Collects a media item's own description from pipeline tag lists into one store guarded by a
 * single mutex, and hands it out through caller-sized buffers. Merge reads every wanted value from
 * the tag list before locking. It then overwrites only fields whose new value is non-empty and
 * different, and bumps a change counter once per call that changed something. SetStreamTitle and
 * Clear move the same counter, so a reader polling ChangeCount sees any update. The getters copy
 * values out under the lock, and text goes through MDCopyTagText, which truncates and reports the
 * full length.
 */
#include "UMDGstTags.h"

#include <algorithm>
#include <cstring>

#include "UMDBase.h"

namespace {

constexpr gint kFrontCover = 1;

// Returns empty when the tag is absent or its string is null; the GLib copy is freed after
// conversion, so the caller holds only the UTF-16 result.
std::u16string StringTag(const GstTagList* tags, const char* name) {
  gchar* value = nullptr;
  if (!gst_tag_list_get_string(tags, name, &value) || !value) return {};
  std::u16string text = MDToUtf16(std::string(value));
  g_free(value);
  return text;
}

// Assigns only when the value differs and reports whether it did, so Merge can OR the results into
// one flag; merging the same tags twice yields false the second time.
template <class T>
bool Replace(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

// The full length is reported before any check, so a caller can pass capacity 0 to learn the size.
// Text is cut to capacity-1 characters plus a terminator; S_FALSE marks truncation or empty text,
// S_OK a complete copy. Example: text of 5 and capacity 4 copies 3 characters, writes the
// terminator at [3], sets *length to 5 and returns S_FALSE.
HRESULT MDCopyTagText(const std::u16string& text, char16_t* buffer, int32_t capacity, int32_t* length) {
  if (length) *length = static_cast<int32_t>(text.size());
  if (capacity < 0) return E_FAIL;
  if (capacity == 0) return S_FALSE;
  if (!buffer) return E_POINTER;
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity) - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = u'\0';
  return n < text.size() || text.empty() ? S_FALSE : S_OK;
}

bool TMDTagStore::Merge(const GstTagList* tags) {
  if (!tags) return false;
  // Read everything first; the lock is taken only to store.
  const std::u16string title = StringTag(tags, GST_TAG_TITLE);
  const std::u16string artist = StringTag(tags, GST_TAG_ARTIST);
  const std::u16string album = StringTag(tags, GST_TAG_ALBUM);
  guint number = 0;
  // A zero track number or duration counts as absent, as does GST_CLOCK_TIME_NONE, so such tags
  // never wipe a stored value.
  const bool hasNumber = gst_tag_list_get_uint(tags, GST_TAG_TRACK_NUMBER, &number) && number > 0;
  guint64 duration = 0;
  const bool hasDuration = gst_tag_list_get_uint64(tags, GST_TAG_DURATION, &duration) && duration > 0 &&
                           duration != GST_CLOCK_TIME_NONE;
  // The front cover if the media name one, else the first picture, else a preview.
  std::vector<uint8_t> cover;
  std::u16string mime;
  bool front = false;
  // Copies the sample's bytes and records its MIME type, falling back to image/jpeg when the caps
  // name no image type; an unmappable buffer leaves cover, mime and front untouched.
  auto takeSample = [&](GstSample* sample, bool isFront) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    cover.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const char* name = s ? gst_structure_get_name(s) : nullptr;
    mime = MDToUtf16(std::string(name && std::strncmp(name, "image/", 6) == 0 ? name : "image/jpeg"));
    front = isFront;
  };
  const guint images = gst_tag_list_get_tag_size(tags, GST_TAG_IMAGE);
  // The loop stops once a front cover is taken; until then the first readable picture fills cover
  // and a later front cover overwrites it. Example: pictures [back, front, other] take back, then
  // front, then stop.
  for (guint i = 0; i < images && !front; ++i) {
    GstSample* sample = nullptr;
    if (!gst_tag_list_get_sample_index(tags, GST_TAG_IMAGE, i, &sample) || !sample) continue;
    const GstStructure* info = gst_sample_get_info(sample);
    // The picture's kind is an enum of the tag library: 1 is the front cover.
    const GValue* kind = info ? gst_structure_get_value(info, "image-type") : nullptr;
    const bool isFront = kind && G_VALUE_HOLDS_ENUM(kind) && g_value_get_enum(kind) == kFrontCover;
    if (cover.empty() || isFront) takeSample(sample, isFront);
    gst_sample_unref(sample);
  }
  // The preview image is used only when no picture of the image tag could be read.
  if (cover.empty()) {
    GstSample* sample = nullptr;
    if (gst_tag_list_get_sample(tags, GST_TAG_PREVIEW_IMAGE, &sample) && sample) {
      takeSample(sample, false);
      gst_sample_unref(sample);
    }
  }

  std::lock_guard<std::mutex> g(FLock);
  bool changed = false;
  if (!title.empty()) changed |= Replace(FTitle, title);
  if (!artist.empty()) changed |= Replace(FArtist, artist);
  if (!album.empty()) changed |= Replace(FAlbum, album);
  if (hasNumber) changed |= Replace(FTrack, MDToUtf16(std::to_string(number)));
  // Nanoseconds become seconds as a double: 1500000000 ns stores 1.5.
  if (hasDuration) changed |= Replace(FDuration, duration / 1e9);
  // A picture replaces one that is not the front cover, never the front cover itself.
  if (!cover.empty() && (front || !FCoverIsFront) && cover != FCover) {
    FCover = std::move(cover);
    FCoverMime = std::move(mime);
    FCoverIsFront = front;
    changed = true;
  }
  // The counter grows once per changing Merge, however many fields moved.
  if (changed) ++FChanges;
  return changed;
}

// Unlike Merge, an empty title is stored too, clearing the previous one.
bool TMDTagStore::SetStreamTitle(const std::u16string& title) {
  std::lock_guard<std::mutex> g(FLock);
  if (!Replace(FStreamTitle, title)) return false;
  ++FChanges;
  return true;
}

// Counts as a change even when every field was already empty, so readers of ChangeCount notice
// each clear.
void TMDTagStore::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FTitle.clear(), FArtist.clear(), FAlbum.clear(), FTrack.clear(), FStreamTitle.clear();
  FDuration = 0;
  FCover.clear();
  FCoverMime.clear();
  FCoverIsFront = false;
  ++FChanges;
}

// The value is copied out under the lock and the caller's buffer is filled after releasing it. An
// unknown field gives E_FAIL with a zero length and, where the buffer allows, an empty string.
HRESULT TMDTagStore::GetTag(int32_t field, char16_t* text, int32_t capacity, int32_t* length) {
  std::u16string value;
  {
    std::lock_guard<std::mutex> g(FLock);
    switch (field) {
      case MDTAG_TITLE: value = FTitle; break;
      case MDTAG_ARTIST: value = FArtist; break;
      case MDTAG_ALBUM: value = FAlbum; break;
      case MDTAG_TRACK: value = FTrack; break;
      case MDTAG_STREAM_TITLE: value = FStreamTitle; break;
      default:
        if (length) *length = 0;
        if (text && capacity > 0) text[0] = u'\0';
        return E_FAIL;
    }
  }
  return MDCopyTagText(value, text, capacity, length);
}

// The stored duration is written even when zero; S_FALSE then tells the caller no duration tag was
// seen.
HRESULT TMDTagStore::GetTagDuration(double* seconds) {
  if (!seconds) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  *seconds = FDuration;
  return FDuration > 0 ? S_OK : S_FALSE;
}

// Size and MIME type are reported before the buffer checks, so a first call without a data buffer
// learns how much to allocate. MD_E_SMALL_BUFFER is returned when capacity is below the size, and
// S_FALSE when there is no cover.
HRESULT TMDTagStore::GetCover(uint8_t* data, int32_t capacity, int32_t* size, char16_t* mime,
                              int32_t mimeCapacity) {
  std::lock_guard<std::mutex> g(FLock);
  if (size) *size = static_cast<int32_t>(FCover.size());
  if (mime && mimeCapacity > 0) MDCopyTagText(FCoverMime, mime, mimeCapacity, nullptr);
  if (FCover.empty()) return S_FALSE;
  if (capacity < static_cast<int32_t>(FCover.size())) return MD_E_SMALL_BUFFER;
  if (!data) return E_POINTER;
  std::copy(FCover.begin(), FCover.end(), data);
  return S_OK;
}

uint32_t TMDTagStore::ChangeCount() {
  std::lock_guard<std::mutex> g(FLock);
  return FChanges;
}
