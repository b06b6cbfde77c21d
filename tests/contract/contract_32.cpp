// Compiled with -m32 -fsyntax-only: the record layouts of the 32-bit build, every field at its
// published offset (values typed from the published tables, not taken from the header).
#include <cstddef>

#include "UMDBase.h"
#include "UMDTracks.h"
#include "UMDTypes.h"

// Checked at compile time: the sizes and offsets below hold only where a pointer is 4 bytes, so on
// any other target the build stops here instead of failing on every pointer-sized field.
static_assert(sizeof(void*) == 4, "this file is compiled for a 32-bit target");

// Six 4-byte fields back to back, 6 × 4 = 24, with no padding; Param4 sits at 20 here but at 24
// with 8 bytes in the 64-bit test, so its width follows the pointer size.
static_assert(sizeof(TMDMessage) == 24);
static_assert(offsetof(TMDMessage, Reserved) == 0 && offsetof(TMDMessage, Msg) == 4 &&
              offsetof(TMDMessage, Param1) == 8 && offsetof(TMDMessage, Param2) == 12 &&
              offsetof(TMDMessage, Param3) == 16 && offsetof(TMDMessage, Param4) == 20);

// Nine 4-byte fields, 9 × 4 = 36; on 64 bits the pointers double and CreateModule moves to 40,
// which gives 64.
static_assert(sizeof(TMDModuleInfo) == 36);
static_assert(offsetof(TMDModuleInfo, Name) == 0 && offsetof(TMDModuleInfo, Description) == 4 &&
              offsetof(TMDModuleInfo, Url) == 8 && offsetof(TMDModuleInfo, Version) == 12 &&
              offsetof(TMDModuleInfo, Reserved1) == 16 && offsetof(TMDModuleInfo, Reserved2) == 20 &&
              offsetof(TMDModuleInfo, CreateModule) == 24 && offsetof(TMDModuleInfo, Finalize) == 28 &&
              offsetof(TMDModuleInfo, RegisterActions) == 32);

// The module record without RegisterActions: eight 4-byte fields, 32 bytes.
static_assert(sizeof(TMDPageInfo) == 32);
static_assert(offsetof(TMDPageInfo, Name) == 0 && offsetof(TMDPageInfo, Description) == 4 &&
              offsetof(TMDPageInfo, Url) == 8 && offsetof(TMDPageInfo, Version) == 12 &&
              offsetof(TMDPageInfo, Reserved1) == 16 && offsetof(TMDPageInfo, Reserved2) == 20 &&
              offsetof(TMDPageInfo, CreatePage) == 24 && offsetof(TMDPageInfo, Finalize) == 28);

// Five 4-byte fields, 20 bytes.
static_assert(sizeof(TMDInputInfo) == 20);
static_assert(offsetof(TMDInputInfo, Name) == 0 && offsetof(TMDInputInfo, Author) == 4 &&
              offsetof(TMDInputInfo, Version) == 8 && offsetof(TMDInputInfo, Reserved) == 12 &&
              offsetof(TMDInputInfo, CreateInput) == 16);

static_assert(sizeof(TMDActionItem) == 12);
static_assert(offsetof(TMDActionItem, Name) == 0 && offsetof(TMDActionItem, Id) == 4 &&
              offsetof(TMDActionItem, Code) == 8);

// Three 32-bit fields and no pointers, so the size is 12 on both widths.
static_assert(sizeof(TMDKernelInfo) == 12);
static_assert(offsetof(TMDKernelInfo, Info1) == 0 && offsetof(TMDKernelInfo, Info2) == 4 &&
              offsetof(TMDKernelInfo, Info3) == 8);

// Only the size is checked; Code and Data are 8 bytes each on 64 bits, 4 each here.
static_assert(sizeof(TMDMethod) == 8);

// Added since: a track as IMDTracks::GetTrackInfo fills it in (no pointers: as on 64 bits).
static_assert(sizeof(TMDTrackInfo) == 424);
// Language takes bytes 8 to 39 (32 bytes), Title 40 to 295 (256 bytes) and Codec 296 to 423 (128
// bytes), which ends exactly at 424.
static_assert(offsetof(TMDTrackInfo, Kind) == 0 && offsetof(TMDTrackInfo, Flags) == 4 &&
              offsetof(TMDTrackInfo, Language) == 8 && offsetof(TMDTrackInfo, Title) == 40 &&
              offsetof(TMDTrackInfo, Codec) == 296);
