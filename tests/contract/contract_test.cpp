// The plug-in contract on a 64-bit build, checked against values typed from the published
// contract, never from UMDTypes.h: a typo in the header cannot hide behind the same typo here.
//   - every interface identity, written as text in braces and parsed at run time;
//   - the slot of every method: test objects implement each interface, each method notes its own
//     name, and the test calls slot by slot through the object's method table, so a header that
//     declares two methods in the wrong order fails;
//   - record sizes and field offsets (pointer fields 8 bytes, everything else 32-bit);
//   - message ids, notification codes, action codes, kernel states and status codes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UMDDShow.h"
#include "UMDPlaylist.h"
#include "UMDTags.h"
#include "UMDTracks.h"
#include "UMDTypes.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Interface identities
// ---------------------------------------------------------------------------------------------

int HexDigit(char c) {
  // Returns the digit's value from 0 to 15, or -1 for any other character.
  if (c >= '0' && c <= '9') return c - '0';
  // The cast to unsigned char keeps bytes above 127 out of std::toupper's undefined negative
  // range, and upper-casing lets "{05e8...}" parse like "{05E8...}".
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // For example 'G' gives -1, and ParseGuid rejects the whole text.
  return -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in the usual registry form.
std::optional<GUID> ParseGuid(const std::string& text) {
  // Each '.' marks a hex digit; every other character must appear literally. The runs are 8, 4, 4,
  // 4 and 12 long, all even, so a pair of digits never spans a literal.
  static constexpr char kShape[] = "{........-....-....-....-............}";
  // sizeof counts the terminating NUL, so the length required is 38; a wrong length fails before
  // any index is read.
  if (text.size() != sizeof kShape - 1) return std::nullopt;
  // Ends with 32 hex digits / 2 = 16 bytes, in the order they are written.
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] != '.') {
      if (text[i] != kShape[i]) return std::nullopt;
      continue;
    }
    // text[i + 1] is in range: a '.' at i always starts a pair, and the shape ends in '}', so i +
    // 1 never passes the last index.
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high nibble: "C5" gives 12 << 4 | 5 = 0xC5.
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    // The low digit was used with the high one, so the loop steps past it as well.
    ++i;
  }
  GUID g{};
  // Data1 takes the first four bytes most significant first, so the text "05E8EC72" becomes the
  // number 0x05E8EC72, not its byte-swapped form.
  g.Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  // Data2 and Data3 each take the next two bytes, high byte first.
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  // Data4 takes the remaining 8 bytes in text order: two from the fourth group, six from the
  // fifth.
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// The inverse of ParseGuid. It prints in upper case, so lower-case input round-trips only to its
// upper-case form.
std::string GuidText(const GUID& g) {
  // 38 characters plus NUL fit in 40.
  char text[40];
  // The dash after Data4[1] reproduces the brace form's split of Data4 into 2 and 6 bytes.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// One entry pairs a published text with the header's constant, so each side comes from a different
// source.
struct TIdentity {
  const char* Name;
  const char* Published;  // as printed in the contract
  // A reference to the header's own object, so the test compares the value the header really
  // defines.
  const GUID& Header;
};

const TIdentity kIdentities[] = {
    {"IUnknown", "{00000000-0000-0000-C000-000000000046}", IID_IUnknown},
    {"IMDMessageSink", "{FA49E2F5-9D50-41BA-96E0-C607CF63EE58}", IID_IMDMessageSink},
    {"IMDKernel", "{05E8EC72-B859-4BC8-9BB5-5955608B33BB}", IID_IMDKernel},
    {"IMDSettings", "{3309CC21-E148-43B3-8996-4C24E454C642}", IID_IMDSettings},
    {"IMDModule", "{C529D5BE-B263-482A-850A-11EB03FD3322}", IID_IMDModule},
    {"IMDPropertyPage", "{07EC02DB-2AC5-4171-8438-9F9CD5ABB993}", IID_IMDPropertyPage},
    {"IMDControlPanel", "{60001ED3-BA0D-4115-9CF4-9AA2F8D65509}", IID_IMDControlPanel},
    {"IMDLanguage", "{8700AC4E-CFE1-4A1D-A281-EB9F3A55EB23}", IID_IMDLanguage},
    {"IMDActionList", "{8573BA1E-7C43-4980-AF8B-68F9C59F9884}", IID_IMDActionList},
    {"IMDInputModule", "{11AF9A3A-8C80-443D-8482-4209661FD799}", IID_IMDInputModule},
    {"IMDActionInput", "{FBA68B07-35FF-46B2-B001-1593AC446F1F}", IID_IMDActionInput},
    {"IMDInputSink", "{80761278-70DA-4E77-AF64-CCC71911DF6F}", IID_IMDInputSink},
    {"IMDEnumModules", "{BE4A8594-1525-4DA4-AA69-69E4C47F0D10}", IID_IMDEnumModules},
    {"IMDVideo", "{7B9E1EB3-093E-4893-950B-C561B5D2C5DF}", IID_IMDVideo},
    {"IMDPlayer", "{6B8276EB-C51A-4ACE-8082-45C2F6EF622D}", IID_IMDPlayer},
    // Added since, as published in the plug-in guide.
    {"IMDPlayer2", "{5C1E9A47-2B83-4F6D-A10E-7D3496C258E1}", IID_IMDPlayer2},
    {"IMDCommandLine", "{B46EA8D0-7107-4402-A82C-D9A61601EAF1}", IID_IMDCommandLine},
    {"IMDPlaylist", "{7BE27531-7042-4304-9D61-CA30290E0066}", IID_IMDPlaylist},
    {"IMDTags", "{5E31585E-E0B7-4681-BECF-647AB020E3E1}", IID_IMDTags},
    {"IMDTracks", "{7AEB650B-40A4-4D57-B9ED-962C9ED6AB68}", IID_IMDTracks},
    {"IMDChapters", "{14E8088B-D53C-4450-B7B4-95EC2D4590F4}", IID_IMDChapters},
    // The playback library's stream sources and the components it creates by class.
    {"IMDShoutcastSource", "{BBF6C856-F90F-4645-9C38-D807C32192E4}", IID_IMDShoutcastSource},
    {"IMDNetSource", "{436286CA-B75C-48A9-BB98-CC5FF8425BD9}", IID_IMDNetSource},
    {"CLSID_FilterGraph", "{E436EBB3-524F-11CE-9F53-0020AF0BA770}", CLSID_FilterGraph},
    {"CLSID_DSoundRender", "{79376820-07D0-11CF-A24D-0020AFD79767}", CLSID_DSoundRender},
    {"CLSID_MDShoutcastSource", "{3BF7EA6F-1773-4C77-BAB6-9305BBB2DC33}", CLSID_MDShoutcastSource},
    {"CLSID_MDNetSource", "{2414C56B-321A-4426-B74A-4C4460A238B0}", CLSID_MDNetSource},
    {"CLSID_MDMp3Decoder", "{E32C3B01-C81B-4D01-8AD4-2B93F7FA544C}", CLSID_MDMp3Decoder},
};

// For each entry the published text is parsed, printed back, and checked against both the printed
// form and the value of the header's constant.
TEST(Contract, EveryIdentityIsThePublishedOne) {
  for (const TIdentity& id : kIdentities) {
    const std::optional<GUID> published = ParseGuid(id.Published);
    // ASSERT returns from the test, so the first text that fails to parse ends the loop for all
    // the entries after it.
    ASSERT_TRUE(published) << id.Name << ": cannot parse " << id.Published;
    // The parser itself: the text it reads is the text it prints.
    ASSERT_EQ(GuidText(*published), id.Published);
    // Comparing printed forms first gives a readable message on a mismatch; 377 then checks the
    // values themselves with GUID's ==.
    EXPECT_EQ(GuidText(id.Header), id.Published) << id.Name;
    EXPECT_TRUE(id.Header == *published) << id.Name;
  }
}

// The first two texts fail the length check (0 and 36 characters), the third is one digit short
// (37), the fourth has the right length but a digit where a dash belongs, and the fifth fails only
// in HexDigit on 'G'.
TEST(Contract, MalformedIdentityTextIsRejected) {
  for (const char* text : {"", "05E8EC72-B859-4BC8-9BB5-5955608B33BB",
                           "{05E8EC72-B859-4BC8-9BB5-5955608B33B}",
                           "{05E8EC72-B859-4BC8-9BB55955608B33BB0}",
                           "{05E8EC7G-B859-4BC8-9BB5-5955608B33BB}"})
    EXPECT_FALSE(ParseGuid(text)) << text;
  // The two optionals compare their contained GUIDs, so this shows that case does not change the
  // value.
  EXPECT_TRUE(ParseGuid("{05e8ec72-b859-4bc8-9bb5-5955608b33bb}") ==
              ParseGuid("{05E8EC72-B859-4BC8-9BB5-5955608B33BB}"));
}

// ---------------------------------------------------------------------------------------------
// Method slots
// ---------------------------------------------------------------------------------------------

// Every method of a recorder notes its own name and does nothing else; none reads its arguments,
// so the test may call any slot with the object alone.
template <class I>
struct TRecorder : I {
  using TInterface = I;
  // nullptr until a recorder method runs; afterwards it holds that method's name as a string
  // literal.
  const char* Ran = nullptr;
};

// override makes the build fail when a name or parameter list differs from the header's
// declaration, so spelling errors show at compile time; the slot test below catches order.
// Returning 0 converts to every return type used, HRESULT, int32_t and uint32_t alike.
#define MD_REC(R, name, ...)                   \
  R MDCALL name(__VA_ARGS__) override {        \
    this->Ran = #name;                         \
    return 0;                                  \
  }
// The three methods every interface here begins with; they take slots 0 to 2.
#define MD_REC_UNKNOWN                                  \
  MD_REC(HRESULT, QueryInterface, const GUID&, void**)  \
  MD_REC(uint32_t, AddRef)                              \
  MD_REC(uint32_t, Release)
// Interfaces built on the message sink add HandleMessage in slot 3, so their own methods start at
// slot 4.
#define MD_REC_SINK MD_REC_UNKNOWN MD_REC(HRESULT, HandleMessage, const TMDMessage*)

// The order of the MD_REC lines inside a recorder does not matter: the table's order is fixed by
// the interface declaration in the header, which is what the slot test examines.
struct TRecKernel final : TRecorder<IMDKernel> {
  MD_REC_SINK
  MD_REC(HRESULT, GetKernelInfo, TMDKernelInfo*)
  MD_REC(HRESULT, GetKernelValue, int32_t*)
  MD_REC(HRESULT, GetApplicationDir, const char16_t**)
  MD_REC(HRESULT, GetApplication, void**)
  MD_REC(HRESULT, GetInstance, MDHANDLE*)
  MD_REC(HRESULT, GetMainWindow, MDHANDLE*)
  MD_REC(HRESULT, SetState, int32_t)
  MD_REC(HRESULT, RegisterModule, IMDModule*)
  MD_REC(HRESULT, UnregisterModule, IMDModule*)
  MD_REC(HRESULT, UnregisterAllModules)
  MD_REC(HRESULT, Synchronize, TMDMethod)
};
struct TRecSink final : TRecorder<IMDMessageSink> {
  MD_REC_SINK
};
struct TRecSettings final : TRecorder<IMDSettings> {
  MD_REC_SINK
  MD_REC(HRESULT, ReadString, const char16_t*, const char16_t*, const char16_t*, const char16_t**)
  MD_REC(HRESULT, WriteString, const char16_t*, const char16_t*, const char16_t*)
  MD_REC(HRESULT, ReadInteger, const char16_t*, const char16_t*, int32_t, int32_t*)
  MD_REC(HRESULT, WriteInteger, const char16_t*, const char16_t*, int32_t)
  MD_REC(HRESULT, ReadBool, const char16_t*, const char16_t*, BOOL32, BOOL32*)
  MD_REC(HRESULT, WriteBool, const char16_t*, const char16_t*, BOOL32)
};
// SetState appears on several interfaces and records the same name on each, so they are told apart
// only by the slot it occupies.
struct TRecModule final : TRecorder<IMDModule> {
  MD_REC_SINK
  MD_REC(HRESULT, GetModuleInfo, TMDModuleInfo*)
  MD_REC(HRESULT, SetState, int32_t)
  MD_REC(HRESULT, Stop)
  MD_REC(HRESULT, QueryStopped)
};
struct TRecPage final : TRecorder<IMDPropertyPage> {
  MD_REC_SINK
  MD_REC(HRESULT, GetPageInfo, TMDPageInfo*)
  MD_REC(HRESULT, SetState, int32_t)
  MD_REC(HRESULT, ShowPage, MDHANDLE, const TMDRect*)
  MD_REC(HRESULT, GetPageTitle, const char16_t**)
  MD_REC(HRESULT, ClosePage)
  MD_REC(int32_t, IsPageCreated)
};
struct TRecPanel final : TRecorder<IMDControlPanel> {
  MD_REC_SINK
  MD_REC(HRESULT, SetState, int32_t)
  MD_REC(HRESULT, AddPage, IMDPropertyPage*, BOOL32)
  MD_REC(HRESULT, RemovePage, IMDPropertyPage*)
  MD_REC(HRESULT, RemoveAllPages)
};
struct TRecLanguage final : TRecorder<IMDLanguage> {
  MD_REC_SINK
  MD_REC(HRESULT, GetLanguageId, int32_t*)
  MD_REC(HRESULT, Translate, const char16_t*, const char16_t**)
};
// Built on the three base methods alone, without HandleMessage, so AddAction is expected in slot
// 3.
struct TRecActions final : TRecorder<IMDActionList> {
  MD_REC_UNKNOWN
  MD_REC(HRESULT, AddAction, const TMDActionItem*)
  MD_REC(HRESULT, RemoveLastAction)
  MD_REC(int32_t, GetActionCount)
  MD_REC(HRESULT, GetAction, uint32_t, TMDActionItem*)
};
struct TRecInputModule final : TRecorder<IMDInputModule> {
  MD_REC_UNKNOWN
  MD_REC(HRESULT, GetInputInfo, TMDInputInfo*)
  MD_REC(HRESULT, Shutdown)
};
struct TRecActionInput final : TRecorder<IMDActionInput> {
  MD_REC_UNKNOWN
  MD_REC(HRESULT, ReportInput, const char16_t*, const char16_t*)
  MD_REC(HRESULT, GetBinding, const char16_t*, int32_t, const char16_t**)
  MD_REC(HRESULT, SetBinding, const char16_t*, int32_t, const char16_t*)
  MD_REC(HRESULT, BeginAssign, const char16_t*, int32_t)
};
struct TRecInputSink final : TRecorder<IMDInputSink> {
  MD_REC_UNKNOWN
  MD_REC(HRESULT, HandleInput, uint32_t, int32_t)
};
// Three methods of its own in slots 3 to 5 after the base three.
struct TRecEnum final : TRecorder<IMDEnumModules> {
  MD_REC_UNKNOWN
  MD_REC(HRESULT, Reset)
  MD_REC(HRESULT, Next, IMDModule**)
  MD_REC(HRESULT, Skip)
};
struct TRecVideo final : TRecorder<IMDVideo> {
  MD_REC_SINK
  MD_REC(HRESULT, HasVideo)
  MD_REC(HRESULT, GetVideoSize, int32_t*, int32_t*)
  MD_REC(HRESULT, GetVideoVisible, BOOL32*)
  MD_REC(HRESULT, SetVideoVisible, BOOL32)
  MD_REC(HRESULT, GetVideoOwner, MDHANDLE*)
  MD_REC(HRESULT, SetVideoOwner, MDHANDLE)
  MD_REC(HRESULT, GetVideoPosition, int32_t*, int32_t*, int32_t*, int32_t*)
  MD_REC(HRESULT, SetVideoPosition, int32_t, int32_t, int32_t, int32_t)
  MD_REC(HRESULT, SetMessageDrain, MDHANDLE)
  MD_REC(HRESULT, NotifyOwnerMessage, uint32_t, uint32_t, uint32_t)
};
struct TRecPlayer final : TRecorder<IMDPlayer> {
  MD_REC_SINK
  MD_REC(HRESULT, QueryGraphInterface, const GUID*, void**)
  MD_REC(HRESULT, OpenFile, const char16_t*)
  MD_REC(HRESULT, OpenStream, const char16_t*)
  MD_REC(HRESULT, CloseMedia)
  MD_REC(HRESULT, Play)
  MD_REC(HRESULT, StopPlayback)
  MD_REC(HRESULT, Pause)
  MD_REC(HRESULT, GetDuration, double*)
  MD_REC(HRESULT, GetPosition, double*)
  MD_REC(HRESULT, SetPosition, double)
  MD_REC(HRESULT, GetRate, double*)
  MD_REC(HRESULT, SetRate, double)
};
// Its own three methods follow HandleMessage, in slots 4 to 6.
struct TRecPlayer2 final : TRecorder<IMDPlayer2> {
  MD_REC_SINK
  MD_REC(HRESULT, GetLastError, int32_t*, char16_t*, int32_t)
  MD_REC(HRESULT, GetOpenMedia, char16_t*, int32_t, BOOL32*)
  MD_REC(HRESULT, RequestPosition, double, BOOL32)
};
struct TRecTracks final : TRecorder<IMDTracks> {
  MD_REC_SINK
  MD_REC(HRESULT, GetTrackCount, int32_t, int32_t*)
  MD_REC(HRESULT, GetTrackInfo, int32_t, int32_t, TMDTrackInfo*)
  MD_REC(HRESULT, GetSelectedTrack, int32_t, int32_t*)
  MD_REC(HRESULT, SelectTrack, int32_t, int32_t)
  MD_REC(HRESULT, AddSubtitleFile, const char16_t*)
  MD_REC(HRESULT, SetSubtitleDelay, int32_t)
  MD_REC(HRESULT, GetSubtitleDelay, int32_t*)
  MD_REC(HRESULT, SetAspect, int32_t)
  MD_REC(HRESULT, GetAspect, int32_t*)
  MD_REC(HRESULT, SetZoomToFill, BOOL32)
  MD_REC(HRESULT, GetZoomToFill, BOOL32*)
  MD_REC(HRESULT, FrameStep)
  MD_REC(HRESULT, SaveScreenshot, const char16_t*, int32_t*, int32_t*)
  MD_REC(HRESULT, GetMediaInfo, char16_t*, int32_t)
  MD_REC(HRESULT, SetPreferredLanguages, const char16_t*)
};
// GetTagsChangeCount returns a plain count, which the macro sets to 0 like the status codes.
struct TRecTags final : TRecorder<IMDTags> {
  MD_REC_SINK
  MD_REC(HRESULT, GetTag, int32_t, char16_t*, int32_t, int32_t*)
  MD_REC(HRESULT, GetTagDuration, double*)
  MD_REC(HRESULT, GetCover, uint8_t*, int32_t, int32_t*, char16_t*, int32_t)
  MD_REC(uint32_t, GetTagsChangeCount)
};
struct TRecChapters final : TRecorder<IMDChapters> {
  MD_REC_SINK
  MD_REC(HRESULT, GetChapterCount, int32_t*)
  MD_REC(HRESULT, GetChapter, int32_t, double*, char16_t*, int32_t)
  MD_REC(HRESULT, GetCurrentChapter, int32_t*)
  MD_REC(HRESULT, GoToChapter, int32_t)
};
// Shared by both stream source recorders, because the slot table expects the same twelve methods
// in the same order on each.
#define MD_REC_SOURCE                                   \
  MD_REC_UNKNOWN                                        \
  MD_REC(HRESULT, OpenUrl, const char16_t*)             \
  MD_REC(HRESULT, CloseUrl)                             \
  MD_REC(HRESULT, GetUrl, const char16_t**)             \
  MD_REC(HRESULT, GetStreamTitle, const char16_t**)     \
  MD_REC(HRESULT, GetStreamName, const char16_t**)      \
  MD_REC(HRESULT, GetReceivedBytes, int64_t*)           \
  MD_REC(HRESULT, SetCallback, TMDSourceCallback, void*)         \
  MD_REC(HRESULT, GetStreamFormat, int32_t*, int32_t*, const char16_t**) \
  MD_REC(HRESULT, GetStreamState, int32_t*, int32_t*)
struct TRecShoutcast final : TRecorder<IMDShoutcastSource> {
  MD_REC_SOURCE
};
struct TRecNetSource final : TRecorder<IMDNetSource> {
  MD_REC_SOURCE
};

// Calls slot `slot` of the object's method table with the object as its only argument and
// answers the name of the method that ran.
template <class R>
std::string RunSlot(R& recorder, int slot) {
  using TAnySlot = void (*)(void*);
  // The cast gives the address of the interface subobject, whose first word holds the method table
  // pointer that the compiler writes for the recorder's overrides.
  void* itf = static_cast<typename R::TInterface*>(&recorder);
  // Reads that pointer from the object's first word; under the common C++ ABI it points at the
  // first virtual method, and the entries follow in declaration order.
  void** table = *static_cast<void***>(itf);
  // Cleared before the call, so a slot that reaches no recorder method reports "(nothing)" rather
  // than the previous call's name.
  recorder.Ran = nullptr;
  // Every slot is called through one function type taking only the object; no recorder reads its
  // arguments, so the object, passed as the implicit first argument, is all the call needs.
  reinterpret_cast<TAnySlot>(table[slot])(itf);
  return recorder.Ran ? recorder.Ran : "(nothing)";
}

// The methods of each interface in slot order, from slot 0, as the contract lists them.
#define MD_UNKNOWN_SLOTS "QueryInterface", "AddRef", "Release"
// Slots 0 to 3: the three base methods followed by HandleMessage.
#define MD_SINK_SLOTS MD_UNKNOWN_SLOTS, "HandleMessage"

// One row of the slot test: the interface's name for messages, its methods with the list index as
// the slot number, and a way to call one slot.
struct TSlots {
  const char* Interface;
  std::vector<std::string> Methods;
  std::function<std::string(int)> Run;
};

// The lambda captures nothing and builds a new recorder on each call, so no Ran value carries over
// from one slot to the next.
template <class R>
std::function<std::string(int)> Runner() {
  return [](int slot) {
    R recorder;
    return RunSlot(recorder, slot);
  };
}

TEST(Contract, EveryMethodSitsInItsPublishedSlot) {
  // Each list comes from the published contract rather than the header; its position i is the slot
  // expected to record that name.
  const TSlots table[] = {
      {"IMDMessageSink", {MD_SINK_SLOTS}, Runner<TRecSink>()},
      {"IMDKernel",
       {MD_SINK_SLOTS, "GetKernelInfo", "GetKernelValue", "GetApplicationDir", "GetApplication",
        "GetInstance", "GetMainWindow", "SetState", "RegisterModule", "UnregisterModule",
        "UnregisterAllModules", "Synchronize"},
       Runner<TRecKernel>()},
      {"IMDSettings",
       {MD_SINK_SLOTS, "ReadString", "WriteString", "ReadInteger", "WriteInteger", "ReadBool",
        "WriteBool"},
       Runner<TRecSettings>()},
      {"IMDModule", {MD_SINK_SLOTS, "GetModuleInfo", "SetState", "Stop", "QueryStopped"},
       Runner<TRecModule>()},
      {"IMDPropertyPage",
       {MD_SINK_SLOTS, "GetPageInfo", "SetState", "ShowPage", "GetPageTitle", "ClosePage",
        "IsPageCreated"},
       Runner<TRecPage>()},
      {"IMDControlPanel", {MD_SINK_SLOTS, "SetState", "AddPage", "RemovePage", "RemoveAllPages"},
       Runner<TRecPanel>()},
      // Two methods of its own in slots 4 and 5; their names and shapes are ours.
      {"IMDLanguage", {MD_SINK_SLOTS, "GetLanguageId", "Translate"}, Runner<TRecLanguage>()},
      {"IMDActionList",
       {MD_UNKNOWN_SLOTS, "AddAction", "RemoveLastAction", "GetActionCount", "GetAction"},
       Runner<TRecActions>()},
      {"IMDInputModule", {MD_UNKNOWN_SLOTS, "GetInputInfo", "Shutdown"},
       Runner<TRecInputModule>()},
      {"IMDActionInput",
       {MD_UNKNOWN_SLOTS, "ReportInput", "GetBinding", "SetBinding", "BeginAssign"},
       Runner<TRecActionInput>()},
      {"IMDInputSink", {MD_UNKNOWN_SLOTS, "HandleInput"}, Runner<TRecInputSink>()},
      {"IMDEnumModules", {MD_UNKNOWN_SLOTS, "Reset", "Next", "Skip"}, Runner<TRecEnum>()},
      {"IMDVideo",
       {MD_SINK_SLOTS, "HasVideo", "GetVideoSize", "GetVideoVisible", "SetVideoVisible",
        "GetVideoOwner", "SetVideoOwner", "GetVideoPosition", "SetVideoPosition",
        "SetMessageDrain", "NotifyOwnerMessage"},
       Runner<TRecVideo>()},
      {"IMDPlayer",
       {MD_SINK_SLOTS, "QueryGraphInterface", "OpenFile", "OpenStream", "CloseMedia", "Play",
        "StopPlayback", "Pause", "GetDuration", "GetPosition", "SetPosition", "GetRate",
        "SetRate"},
       Runner<TRecPlayer>()},
      {"IMDPlayer2", {MD_SINK_SLOTS, "GetLastError", "GetOpenMedia", "RequestPosition"},
       Runner<TRecPlayer2>()},
      {"IMDTracks",
       {MD_SINK_SLOTS, "GetTrackCount", "GetTrackInfo", "GetSelectedTrack", "SelectTrack",
        "AddSubtitleFile", "SetSubtitleDelay", "GetSubtitleDelay", "SetAspect", "GetAspect",
        "SetZoomToFill", "GetZoomToFill", "FrameStep", "SaveScreenshot", "GetMediaInfo",
        "SetPreferredLanguages"},
       Runner<TRecTracks>()},
      {"IMDChapters", {MD_SINK_SLOTS, "GetChapterCount", "GetChapter", "GetCurrentChapter", "GoToChapter"},
       Runner<TRecChapters>()},
      {"IMDTags", {MD_SINK_SLOTS, "GetTag", "GetTagDuration", "GetCover", "GetTagsChangeCount"},
       Runner<TRecTags>()},
      // OpenUrl in slot 3 and SetCallback in slot 9 are fixed; slots 4 to 8, 10 and 11 are ours.
      {"IMDShoutcastSource",
       {MD_UNKNOWN_SLOTS, "OpenUrl", "CloseUrl", "GetUrl", "GetStreamTitle", "GetStreamName",
        "GetReceivedBytes", "SetCallback", "GetStreamFormat", "GetStreamState"},
       Runner<TRecShoutcast>()},
      {"IMDNetSource",
       {MD_UNKNOWN_SLOTS, "OpenUrl", "CloseUrl", "GetUrl", "GetStreamTitle", "GetStreamName",
        "GetReceivedBytes", "SetCallback", "GetStreamFormat", "GetStreamState"},
       Runner<TRecNetSource>()},
  };
  // Only slots inside the list are called, so the test never reads past the end of a table. Each
  // mismatch is reported with the interface and slot, and the loop goes on.
  for (const TSlots& itf : table)
    for (size_t slot = 0; slot < itf.Methods.size(); ++slot)
      EXPECT_EQ(itf.Run(static_cast<int>(slot)), itf.Methods[slot])
          << itf.Interface << " slot " << slot;
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

struct TField {
  // "Type.field", formed by stringizing in MD_FIELD.
  const char* Name;
  // Measured from the header with offsetof and sizeof.
  size_t Offset, Size;                  // the header's
  // Typed from the published tables.
  size_t PublishedOffset, PublishedSize;  // on x86_64
};

// For example MD_FIELD(TMDMessage, Param4, 24, 8) gives {"TMDMessage.Param4", offsetof(TMDMessage,
// Param4), sizeof(TMDMessage::Param4), 24, 8}; sizeof may name a non-static member because the
// operand is never evaluated.
#define MD_FIELD(T, f, offset, size) \
  TField { #T "." #f, offsetof(T, f), sizeof(T::f), offset, size }

TEST(Contract, RecordsHaveThePublishedLayoutOn64Bit) {
  // A 32-bit build fails to compile here instead of reporting every pointer field; contract_32.cpp
  // covers that width.
  static_assert(sizeof(void*) == 8, "this program checks the 64-bit layout");
  // The published offsets include alignment gaps, for example TMDMessage.Param3 ends at 20 and the
  // 8-byte Param4 starts at 24, and TMDModuleInfo.Reserved2 ends at 36 while CreateModule starts
  // at 40.
  const TField fields[] = {
      MD_FIELD(TMDMessage, Reserved, 0, 4), MD_FIELD(TMDMessage, Msg, 4, 4),
      MD_FIELD(TMDMessage, Param1, 8, 4), MD_FIELD(TMDMessage, Param2, 12, 4),
      MD_FIELD(TMDMessage, Param3, 16, 4), MD_FIELD(TMDMessage, Param4, 24, 8),

      MD_FIELD(TMDModuleInfo, Name, 0, 8), MD_FIELD(TMDModuleInfo, Description, 8, 8),
      MD_FIELD(TMDModuleInfo, Url, 16, 8), MD_FIELD(TMDModuleInfo, Version, 24, 4),
      MD_FIELD(TMDModuleInfo, Reserved1, 28, 4), MD_FIELD(TMDModuleInfo, Reserved2, 32, 4),
      MD_FIELD(TMDModuleInfo, CreateModule, 40, 8), MD_FIELD(TMDModuleInfo, Finalize, 48, 8),
      MD_FIELD(TMDModuleInfo, RegisterActions, 56, 8),

      MD_FIELD(TMDPageInfo, Name, 0, 8), MD_FIELD(TMDPageInfo, Description, 8, 8),
      MD_FIELD(TMDPageInfo, Url, 16, 8), MD_FIELD(TMDPageInfo, Version, 24, 4),
      MD_FIELD(TMDPageInfo, Reserved1, 28, 4), MD_FIELD(TMDPageInfo, Reserved2, 32, 4),
      MD_FIELD(TMDPageInfo, CreatePage, 40, 8), MD_FIELD(TMDPageInfo, Finalize, 48, 8),

      MD_FIELD(TMDInputInfo, Name, 0, 8), MD_FIELD(TMDInputInfo, Author, 8, 8),
      MD_FIELD(TMDInputInfo, Version, 16, 4), MD_FIELD(TMDInputInfo, Reserved, 20, 4),
      MD_FIELD(TMDInputInfo, CreateInput, 24, 8),

      MD_FIELD(TMDActionItem, Name, 0, 8), MD_FIELD(TMDActionItem, Id, 8, 4),
      MD_FIELD(TMDActionItem, Code, 12, 4),

      MD_FIELD(TMDKernelInfo, Info1, 0, 4), MD_FIELD(TMDKernelInfo, Info2, 4, 4),
      MD_FIELD(TMDKernelInfo, Info3, 8, 4),

      MD_FIELD(TMDMethod, Code, 0, 8), MD_FIELD(TMDMethod, Data, 8, 8),

      MD_FIELD(TMDRect, Left, 0, 4), MD_FIELD(TMDRect, Top, 4, 4),
      MD_FIELD(TMDRect, Right, 8, 4), MD_FIELD(TMDRect, Bottom, 12, 4),

      MD_FIELD(GUID, Data1, 0, 4), MD_FIELD(GUID, Data2, 4, 2), MD_FIELD(GUID, Data3, 6, 2),
      MD_FIELD(GUID, Data4, 8, 8),

      // Added since: a track as IMDTracks::GetTrackInfo fills it in.
      MD_FIELD(TMDTrackInfo, Kind, 0, 4), MD_FIELD(TMDTrackInfo, Flags, 4, 4),
      MD_FIELD(TMDTrackInfo, Language, 8, 32), MD_FIELD(TMDTrackInfo, Title, 40, 256),
      MD_FIELD(TMDTrackInfo, Codec, 296, 128),
  };
  // EXPECT, not ASSERT, so every field that is off is reported in one run.
  for (const TField& f : fields) {
    EXPECT_EQ(f.Offset, f.PublishedOffset) << f.Name << " offset";
    EXPECT_EQ(f.Size, f.PublishedSize) << f.Name << " size";
  }
  struct TRecord {
    const char* Name;
    size_t Size, Published;
  };
  // Sizes include trailing padding up to the widest member: TMDMessage's last field ends at 32,
  // TMDInputInfo's at 32, TMDPageInfo's at 56 and TMDModuleInfo's at 64, while TMDKernelInfo, with
  // no pointers, stays 12.
  const TRecord records[] = {
      {"TMDMessage", sizeof(TMDMessage), 32},     {"TMDModuleInfo", sizeof(TMDModuleInfo), 64},
      {"TMDPageInfo", sizeof(TMDPageInfo), 56},   {"TMDInputInfo", sizeof(TMDInputInfo), 32},
      {"TMDActionItem", sizeof(TMDActionItem), 16}, {"TMDKernelInfo", sizeof(TMDKernelInfo), 12},
      {"TMDMethod", sizeof(TMDMethod), 16},       {"TMDRect", sizeof(TMDRect), 16},
      {"GUID", sizeof(GUID), 16},        {"TMDTrackInfo", sizeof(TMDTrackInfo), 424},
  };
  for (const TRecord& r : records) EXPECT_EQ(r.Size, r.Published) << r.Name;
}

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

TEST(Contract, NumbersAreThePublishedOnes) {
  // int64_t holds both the unsigned codes up to 0xFFFF and the negative status codes without loss.
  struct TNumber {
    const char* Name;
    int64_t Header, Published;
  };
  // The status codes are written as int32_t(...u) so they compare as negative signed 32-bit
  // values; for example int32_t(0x80004005u) is -2147467259 and int32_t(0xFFFFFF9Cu) is -100.
  const TNumber numbers[] = {
      // Status codes.
      {"S_OK", S_OK, 0x00000000},
      {"S_FALSE", S_FALSE, 0x00000001},
      {"E_FAIL", E_FAIL, int32_t(0x80004005u)},
      {"E_POINTER", E_POINTER, int32_t(0x80004003u)},
      {"E_NOINTERFACE", E_NOINTERFACE, int32_t(0x80004002u)},
      {"E_UNEXPECTED", E_UNEXPECTED, int32_t(0x8000FFFFu)},
      {"E_OUTOFMEMORY", E_OUTOFMEMORY, int32_t(0x8007000Eu)},
      {"E_MODULES_CHANGED", E_MODULES_CHANGED, int32_t(0xFFFFFF9Cu)},
      // Message ids.
      {"MDM_ACTION", MDM_ACTION, 0x0100},
      {"MDM_NOTIFY", MDM_NOTIFY, 0x0101},
      {"MDM_INPUT_ASSIGNED", MDM_INPUT_ASSIGNED, 0xFA00},
      {"MDM_STARTED", MDM_STARTED, 0xFB00},
      {"MDM_SET_LOADER", MDM_SET_LOADER, 0xFC00},
      {"MDM_UPDATE", MDM_UPDATE, 0xFD00},
      {"MDM_PAGE_NOTIFY", MDM_PAGE_NOTIFY, 0xFE00},
      {"MDM_APPLY", MDM_APPLY, 0xFE01},
      {"MDM_SHUTDOWN", MDM_SHUTDOWN, 0xFFFF},
      // Player notifications: opened, closed, open failed, playing, stopped, paused, complete.
      {"MDN_OPENED", MDN_OPENED, 0xFA01},
      {"MDN_CLOSED", MDN_CLOSED, 0xFA02},
      {"MDN_OPEN_FAILED", MDN_OPEN_FAILED, 0xFA03},
      {"MDN_PLAYING", MDN_PLAYING, 0xFA04},
      {"MDN_STOPPED", MDN_STOPPED, 0xFA05},
      {"MDN_PAUSED", MDN_PAUSED, 0xFA06},
      {"MDN_COMPLETE", MDN_COMPLETE, 0xFA07},
      // Added since, as published in the plug-in guide: a playback error and its reasons.
      {"MDN_ERROR", MDN_ERROR, 0xFA08},
      {"MDE_DECODE", MDE_DECODE, 1},
      {"MDE_OUTPUT", MDE_OUTPUT, 2},
      {"MDE_NETWORK", MDE_NETWORK, 3},
      {"MDE_OTHER", MDE_OTHER, 4},
      {"MDN_COMMANDLINE", MDN_COMMANDLINE, 0xFA10},
      {"MDN_TAGS", MDN_TAGS, 0xFA09},
      // Stream source events: the output can be connected; reconnecting (attempt, delay in ms).
      {"MDSE_OUTPUT_READY", MDSE_OUTPUT_READY, 11},
      {"MDSE_RECONNECTING", MDSE_RECONNECTING, 6},
      // A stream's state (GetStreamState, slot 11 of the two source interfaces).
      {"MDSS_PLAYING", MDSS_PLAYING, 0},
      {"MDSS_BUFFERING", MDSS_BUFFERING, 1},
      {"MDSS_RECONNECTING", MDSS_RECONNECTING, 2},
      // Stream open failures added since: cut off by CloseUrl; a certificate not trusted.
      {"MD_E_ABORTED", MD_E_ABORTED, int32_t(0x80040A07u)},
      {"MD_E_TLS_CERTIFICATE", MD_E_TLS_CERTIFICATE, int32_t(0x80040A08u)},
      // Action codes: Play, Stop, Pause, Close Media, Seek Forward, Seek Backward.
      {"MDA_PLAY", MDA_PLAY, 0x0A01},
      {"MDA_STOP", MDA_STOP, 0x0A02},
      {"MDA_PAUSE", MDA_PAUSE, 0x0A03},
      {"MDA_CLOSE_MEDIA", MDA_CLOSE_MEDIA, 0x0A04},
      {"MDA_SEEK_FORWARD", MDA_SEEK_FORWARD, 0x0A05},
      {"MDA_SEEK_BACKWARD", MDA_SEEK_BACKWARD, 0x0A06},
      {"MDA_FASTER", MDA_FASTER, 0x0A07},
      {"MDA_SLOWER", MDA_SLOWER, 0x0A08},
      {"MDA_NORMAL_SPEED", MDA_NORMAL_SPEED, 0x0A09},
      {"MDA_RAISE_WINDOW", MDA_RAISE_WINDOW, 0x0A0A},
      // Added since: tracks, subtitles, picture and chapters.
      {"MDN_TRACKS", MDN_TRACKS, 0xFA0A},
      {"MDA_SCREENSHOT", MDA_SCREENSHOT, 0x0A10},
      {"MDA_FRAME_STEP", MDA_FRAME_STEP, 0x0A11},
      {"MDA_CYCLE_ASPECT", MDA_CYCLE_ASPECT, 0x0A12},
      {"MDA_NEXT_CHAPTER", MDA_NEXT_CHAPTER, 0x0A13},
      {"MDA_PREV_CHAPTER", MDA_PREV_CHAPTER, 0x0A14},
      {"MDA_SUB_DELAY_MORE", MDA_SUB_DELAY_MORE, 0x0A15},
      {"MDA_SUB_DELAY_LESS", MDA_SUB_DELAY_LESS, 0x0A16},
      {"MDA_CYCLE_AUDIO", MDA_CYCLE_AUDIO, 0x0A17},
      {"MDA_CYCLE_SUBTITLES", MDA_CYCLE_SUBTITLES, 0x0A18},
      // Track kinds and flags, the picture's shapes (IMDTracks).
      {"MDTK_AUDIO", MDTK_AUDIO, 0},
      {"MDTK_VIDEO", MDTK_VIDEO, 1},
      {"MDTK_SUBTITLE", MDTK_SUBTITLE, 2},
      {"MDTF_DEFAULT", MDTF_DEFAULT, 0x1},
      {"MDTF_FORCED", MDTF_FORCED, 0x2},
      {"MDTF_EXTERNAL", MDTF_EXTERNAL, 0x4},
      {"MDTF_STYLED", MDTF_STYLED, 0x8},
      {"MDAR_AUTO", MDAR_AUTO, 0},
      {"MDAR_4_3", MDAR_4_3, 1},
      {"MDAR_16_9", MDAR_16_9, 2},
      {"MDAR_235_1", MDAR_235_1, 3},
      // Tag fields (IMDTags::GetTag) and the cover that does not fit.
      {"MDTAG_TITLE", MDTAG_TITLE, 1},
      {"MDTAG_ARTIST", MDTAG_ARTIST, 2},
      {"MDTAG_ALBUM", MDTAG_ALBUM, 3},
      {"MDTAG_TRACK", MDTAG_TRACK, 4},
      {"MDTAG_STREAM_TITLE", MDTAG_STREAM_TITLE, 5},
      {"MD_E_SMALL_BUFFER", MD_E_SMALL_BUFFER, int32_t(0x8007007Au)},
      // The playback graph's own events beside EC_COMPLETE and the rest (IMediaEventEx).
      {"EC_MD_TRACKS", EC_MD_TRACKS, 0x8001},
      {"EC_MD_TAGS", EC_MD_TAGS, 0x8101},
      {"MDA_SHOW_CONTROL_PANEL", MDA_SHOW_CONTROL_PANEL, 0xFE02},
      {"MDA_HIDE_CONTROL_PANEL", MDA_HIDE_CONTROL_PANEL, 0xFE03},
      {"MDA_SHUTDOWN", MDA_SHUTDOWN, 0xFFFF},
      // Kernel states.
      {"KS_CREATED", KS_CREATED, 0},
      {"KS_STARTING", KS_STARTING, 1},
      {"KS_STOPPING", KS_STOPPING, 2},
      {"KS_READY", KS_READY, 5},
      {"KS_RUNNING", KS_RUNNING, 10},
      // Bool32 true as the system writes it.
      {"MD_TRUE", MD_TRUE, -1},
      {"MD_FALSE", MD_FALSE, 0},
  };
  // Every number is checked and every mismatch is named, even after the first failure.
  for (const TNumber& n : numbers) EXPECT_EQ(n.Header, n.Published) << n.Name;
  // Success is a clear top bit: S_FALSE succeeds, E_MODULES_CHANGED fails.
  EXPECT_TRUE(MD_SUCCEEDED(S_FALSE));
  // E_MODULES_CHANGED is -100, with the top bit set; S_FALSE is 1, with it clear.
  EXPECT_TRUE(MD_FAILED(E_MODULES_CHANGED));
  // Packed versions: a.b.c.d, a in the top byte.
  EXPECT_EQ(MDMakeVersion(1, 0, 0, 0), 0x01000000u);
  // b goes into bits 16 to 23: 8 << 16 = 0x00080000.
  EXPECT_EQ(MDMakeVersion(0, 8, 0, 0), 0x00080000u);
}

}  // namespace
