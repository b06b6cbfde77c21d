// UMDPlaylist.h - the playlist module's published interface, for other plug-ins (the player
// window's list, a remote control, a command line hook).
//
// Find it with MDFindModule<IMDPlaylist>(kernel, u"Playlist").
//
// Threads
//   - Every method may be called from any thread; the module guards its list with its own lock
//     and never calls out while holding it.
//   - Texts come back copied into the caller's buffer (GetItemText), so nothing handed out
//     dangles when the list changes.
//   - AddItems, EnqueueItems and LoadList return once the work is queued: the module expands
//     folders and reads list files on its own thread, in the order of the calls, and the entries
//     arrive with a step of GetChangeCount. Likewise every open (PlayIndex, Next, Previous,
//     automatic advance) is carried out on the module's own thread, one pending at a time.
//   - The opener (SetOpener) is called from the module's own thread; it should hand the request
//     on and return, since the next open waits for it.
#pragma once

#include "UMDTypes.h"

// An index or a value outside its range.
inline constexpr HRESULT MDPL_E_RANGE = static_cast<HRESULT>(0x80070057u);

// Fields for GetItemText.
inline constexpr int32_t MDPL_LOCATION = 0;  // absolute path or URL
inline constexpr int32_t MDPL_TITLE = 1;     // what a list shows: the title, else the file name
inline constexpr int32_t MDPL_REASON = 2;    // why the entry does not play ("" when it does)

// Entry states (GetItemState).
inline constexpr int32_t MDPL_UNKNOWN = 0;   // not tried yet
inline constexpr int32_t MDPL_PLAYABLE = 1;  // opened before
inline constexpr int32_t MDPL_MISSING = 2;   // no such file
inline constexpr int32_t MDPL_FAILED = 3;    // the player could not open it
inline constexpr int32_t MDPL_INVALID = 4;   // an entry of a list file that names nothing usable

// Repeat modes.
inline constexpr int32_t MDPL_REPEAT_OFF = 0;
inline constexpr int32_t MDPL_REPEAT_ALL = 1;
inline constexpr int32_t MDPL_REPEAT_ONE = 2;

// The message an opener gets: Msg = MDPL_OPEN, Param1 = the entry's index, Param4 = a
// `const char16_t*` location, valid during the call only.
inline constexpr uint32_t MDPL_OPEN = 0x7A00;

// Action codes the module registers ("Playlist: Next", ...).
inline constexpr int32_t MDPL_ACTION_NEXT = 0x7A01;
inline constexpr int32_t MDPL_ACTION_PREVIOUS = 0x7A02;
inline constexpr int32_t MDPL_ACTION_SHUFFLE = 0x7A03;  // toggles
inline constexpr int32_t MDPL_ACTION_REPEAT = 0x7A04;   // off -> all -> one -> off

struct IMDPlaylist : IUnknown {
  // Adds files, folders (their media files, in natural order), list files (their entries) and
  // URLs before `at` (-1: at the end). S_OK, E_POINTER, MDPL_E_RANGE.
  virtual HRESULT MDCALL AddItems(const char16_t* const* items, int32_t count, int32_t at) = 0;  // 3
  // Adds at the end; with playFirst, the first added entry starts playing.
  virtual HRESULT MDCALL EnqueueItems(const char16_t* const* items, int32_t count,
                                      BOOL32 playFirst) = 0;                                      // 4
  virtual HRESULT MDCALL RemoveItem(int32_t index) = 0;                   // 5: S_OK, MDPL_E_RANGE
  virtual HRESULT MDCALL MoveItem(int32_t from, int32_t to) = 0;          // 6: S_OK, MDPL_E_RANGE
  virtual HRESULT MDCALL Clear() = 0;                                     // 7
  virtual int32_t MDCALL GetCount() = 0;                                  // 8: the count
  // Copies the field, zero-terminated, into buffer (capacity in char16_t); *length gets the
  // field's length without the terminator. S_OK, S_FALSE (cut short), MDPL_E_RANGE.
  virtual HRESULT MDCALL GetItemText(int32_t index, int32_t field, char16_t* buffer,
                                     int32_t capacity, int32_t* length) = 0;                    // 9
  virtual HRESULT MDCALL GetItemState(int32_t index, int32_t* state) = 0;  // 10
  virtual HRESULT MDCALL GetCurrent(int32_t* index) = 0;                   // 11: -1 for none
  virtual HRESULT MDCALL PlayIndex(int32_t index) = 0;                     // 12
  virtual HRESULT MDCALL Next() = 0;        // 13: S_FALSE at the end without repeat
  virtual HRESULT MDCALL Previous() = 0;    // 14
  virtual HRESULT MDCALL GetShuffle(BOOL32* on) = 0;                        // 15
  virtual HRESULT MDCALL SetShuffle(BOOL32 on) = 0;                         // 16
  virtual HRESULT MDCALL GetRepeat(int32_t* mode) = 0;                      // 17
  virtual HRESULT MDCALL SetRepeat(int32_t mode) = 0;                       // 18
  // Reads a list file (M3U, M3U8, PLS, XSPF), replacing the list or adding to it. E_FAIL at once
  // when the file cannot be opened; its entries arrive later (see Threads).
  virtual HRESULT MDCALL LoadList(const char16_t* path, BOOL32 replace) = 0;  // 19
  // Writes the list in the format of the file's extension, atomically.
  virtual HRESULT MDCALL SaveList(const char16_t* path) = 0;                  // 20
  // Grows with every change of the list, its states or the current entry.
  virtual uint32_t MDCALL GetChangeCount() = 0;                               // 21
  // The object that opens entries (the player window); nil: the module opens them itself.
  virtual HRESULT MDCALL SetOpener(IMDMessageSink* opener) = 0;               // 22
  // The opener could not start opening entry `index`: it is marked and the list moves on.
  virtual HRESULT MDCALL ReportOpenFailed(int32_t index, const char16_t* reason) = 0;  // 23
};
MD_DEFINE_IID(IMDPlaylist, 0x7BE27531, 0x7042, 0x4304, 0x9D, 0x61, 0xCA, 0x30, 0x29, 0x0E, 0x00, 0x66)
