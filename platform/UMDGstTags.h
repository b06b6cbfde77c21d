// UMDGstTags.h - the tags of one piece of media as the pipeline finds them (internal).
//
// TMDTagStore keeps what the media say about themselves: title, artist, album, track number,
// the stated duration and the cover picture, merged from every tag message of the pipeline (a
// later value replaces an earlier one), and the in-band title of a network stream. It answers
// IMDTags's questions with the caller-buffer rules of UMDTags.h.
//
// Threads: any. FLock guards every field; nothing is called out while it is held. Merge runs on
// the streaming thread that posted the tag message.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "UMDTags.h"

class TMDTagStore {
 public:
  // Takes the fields it knows from `tags`; true when any of them changed.
  bool Merge(const GstTagList* tags);
  // A stream's current in-band title; true when it changed.
  bool SetStreamTitle(const std::u16string& title);
  void Clear();

  HRESULT GetTag(int32_t field, char16_t* text, int32_t capacity, int32_t* length);
  HRESULT GetTagDuration(double* seconds);
  HRESULT GetCover(uint8_t* data, int32_t capacity, int32_t* size, char16_t* mime, int32_t mimeCapacity);
  uint32_t ChangeCount();

 private:
  std::mutex FLock;
  std::u16string FTitle, FArtist, FAlbum, FTrack, FStreamTitle;
  double FDuration = 0;
  std::vector<uint8_t> FCover;
  std::u16string FCoverMime;
  bool FCoverIsFront = false;
  uint32_t FChanges = 0;
};

// Copies `text` into a caller's buffer by the rules of UMDTags.h.
HRESULT MDCopyTagText(const std::u16string& text, char16_t* buffer, int32_t capacity, int32_t* length);
