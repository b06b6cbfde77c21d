// UBasePlayTags.cpp - "Simple Playback" answering IMDTags: what the open media say about
// themselves, asked of the graph that plays them.
#include "UBasePlay.h"
#include "UGraph.h"
#include "UMDGstTags.h"
#include "UMDStreamGraph.h"

// Counts the change before posting MDN_TAGS, so a module handling that notification already reads
// the larger GetTagsChangeCount; like the other notifications it takes no FGraphLock.
void MDCALL TBasePlay::OnTags(void* self, void*) {
  auto* play = static_cast<TBasePlay*>(self);
  ++play->FTagChanges;
  play->PostNotify(MDN_TAGS);
}

HRESULT MDCALL TBasePlay::GetTag(int32_t field, char16_t* text, int32_t capacity, int32_t* length) {
  return MDGuard([&]() -> HRESULT {
    // A field outside MDTAG_TITLE to MDTAG_STREAM_TITLE fails with E_FAIL and a length of 0.
    if (field < MDTAG_TITLE || field > MDTAG_STREAM_TITLE) {
      if (length) *length = 0;
      return E_FAIL;
    }
    // A null text is accepted only with a capacity of 0.
    if (!text && capacity > 0) return E_POINTER;
    // The in-band stream title is asked of the stream graph under FGraphLock; every other field
    // goes to whichever graph answers IID_IMDTags.
    if (field == MDTAG_STREAM_TITLE) {
      std::lock_guard<TLock> guard(FGraphLock);
      if (Mode() == kModeStream && FStreamGraph)
        return FStreamGraph->Tags().GetTag(field, text, capacity, length);
    } else {
      TComPtr<IMDTags> tags;
      if (MD_SUCCEEDED(QueryGraphInterface(&IID_IMDTags, tags.PutVoid())) && tags)
        return tags->GetTag(field, text, capacity, length);
    }
    // When no graph answers, the text is filled as for an empty tag.
    return MDCopyTagText(std::u16string(), text, capacity, length);
  });
}

HRESULT MDCALL TBasePlay::GetTagDuration(double* seconds) {
  // The output is cleared first, so S_FALSE (no graph) leaves 0 seconds.
  if (!seconds) return E_POINTER;
  *seconds = 0;
  return MDGuard([&]() -> HRESULT {
    TComPtr<IMDTags> tags;
    if (MD_SUCCEEDED(QueryGraphInterface(&IID_IMDTags, tags.PutVoid())) && tags)
      return tags->GetTagDuration(seconds);
    return S_FALSE;
  });
}

HRESULT MDCALL TBasePlay::GetCover(uint8_t* data, int32_t capacity, int32_t* size, char16_t* mime,
                                   int32_t mimeCapacity) {
  // The outputs are cleared first, so S_FALSE (no graph) leaves a size of 0.
  if (size) *size = 0;
  if (mime && mimeCapacity > 0) mime[0] = u'\0';
  return MDGuard([&]() -> HRESULT {
    TComPtr<IMDTags> tags;
    if (MD_SUCCEEDED(QueryGraphInterface(&IID_IMDTags, tags.PutVoid())) && tags)
      return tags->GetCover(data, capacity, size, mime, mimeCapacity);
    return S_FALSE;
  });
}
