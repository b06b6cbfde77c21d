// UMDTags.h - what is playing: the tags of the open media, answered by the playback module
// beside IMDPlayer and IMDPlayer2 (ask the same module object; older playback modules answer
// E_NOINTERFACE).
//
// The playback module collects the tags the media carry (title, artist, album, track number,
// duration, an embedded cover picture) and, for a network stream with in-band titles, the title
// the station sends now. When any of them changes it posts MDM_NOTIFY with Param1 = MDN_TAGS;
// opening other media clears them (and posts MDN_TAGS once the new media bring tags of their own).
//
// Threads
//   - Every method may be called from any thread; none waits for the media. The module guards
//     the tags with a lock of its own and never calls out while holding it.
// Buffers
//   - Texts are copied into the caller's buffer, zero-terminated: at most `capacity` units
//     including the terminator, cut short if longer (S_FALSE then). `*length` (may be nil) gets
//     the whole text's length without the terminator, so a caller may ask with capacity 0 first.
//   - The cover comes as the picture file's bytes (JPEG, PNG, ... as stored in the media) and
//     its MIME type. Ask with a nil buffer and capacity 0 for the size; a buffer smaller than
//     the picture gets nothing and MD_E_SMALL_BUFFER, never a cut picture.
#pragma once

#include "UMDTypes.h"

// MDM_NOTIFY Param1: the tags of the open media changed (IMDTags). Modules that do not know it
// ignore it.
inline constexpr int32_t MDN_TAGS = 0xFA09;

// A buffer too small for the data; nothing was copied (the Windows status of the same name).
inline constexpr HRESULT MD_E_SMALL_BUFFER = static_cast<HRESULT>(0x8007007Au);

// Fields for IMDTags::GetTag.
inline constexpr int32_t MDTAG_TITLE = 1;
inline constexpr int32_t MDTAG_ARTIST = 2;
inline constexpr int32_t MDTAG_ALBUM = 3;
inline constexpr int32_t MDTAG_TRACK = 4;         // the track number as decimal text
inline constexpr int32_t MDTAG_STREAM_TITLE = 5;  // a stream's current in-band title ("Artist - Song")

struct IMDTags : IMDMessageSink {
  // 4: the field as text. S_OK; S_FALSE when cut short, or "" when the media have no such tag
  // (then *length = 0); E_FAIL for an unknown field; E_POINTER for a nil buffer with a
  // capacity above 0.
  virtual HRESULT MDCALL GetTag(int32_t field, char16_t* text, int32_t capacity, int32_t* length) = 0;
  // 5: the duration the tags state, in seconds; S_FALSE and 0 when they state none (the
  // player's GetDuration measures the media themselves).
  virtual HRESULT MDCALL GetTagDuration(double* seconds) = 0;
  // 6: the embedded cover picture. *size (may be nil) gets its size in bytes, `mime` its MIME
  // type copied as a text above ("image/jpeg"). S_OK when copied; S_FALSE with *size = 0 when
  // there is none; MD_E_SMALL_BUFFER when `capacity` is below the size (nothing copied).
  virtual HRESULT MDCALL GetCover(uint8_t* data, int32_t capacity, int32_t* size, char16_t* mime,
                                  int32_t mimeCapacity) = 0;
  // 7: grows with every change of the tags (the count, not a status); compare to see news.
  virtual uint32_t MDCALL GetTagsChangeCount() = 0;
};
MD_DEFINE_IID(IMDTags, 0x5E31585E, 0xE0B7, 0x4681, 0xBE, 0xCF, 0x64, 0x7A, 0xB0, 0x20, 0xE3, 0xE1)
