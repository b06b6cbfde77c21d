/*
 * Keeps the contract's interface identities as published text, parses them once into a table, and
 * uses that table to name identities a plug-in gets wrong. Bytes and FromBytes map a GUID to its
 * 16 bytes in text order, and both the byte-distance count and the probing in MDFindNearAnswer
 * work on those bytes. MDKitMismatches compares each header constant with its own parsed text.
 */
#include "UMDCheckContract.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "UMDPlaylist.h"
#include "UMDTags.h"
#include "UMDTracks.h"

namespace {

// MDContractIids and MDKitMismatches dereference MDParseGuid of Text without checking it, so each
// Text must have the exact braced shape.
struct TPublished {
  const char* Name;
  const char* Text;
  const GUID& Header;  // the constant of the header the checker was built with
};

// As published with each interface.
constexpr TPublished kPublished[] = {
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
};

// Either case is accepted, so 'b' answers 11; any other character answers -1, which makes
// MDParseGuid reject the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The 16 bytes in the order the text shows them.
void Bytes(const GUID& g, uint8_t out[16]) {
  // Data1, Data2 and Data3 go most significant byte first, as the text prints them, so Data1
  // 0x01234567 gives 01 23 45 67; FromBytes reverses this.
  out[0] = g.Data1 >> 24, out[1] = g.Data1 >> 16, out[2] = g.Data1 >> 8, out[3] = g.Data1;
  out[4] = g.Data2 >> 8, out[5] = g.Data2, out[6] = g.Data3 >> 8, out[7] = g.Data3;
  std::memcpy(out + 8, g.Data4, 8);
}

GUID FromBytes(const uint8_t b[16]) {
  GUID g{};
  g.Data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}

int DifferingBytes(const GUID& a, const GUID& b) {
  uint8_t x[16], y[16];
  Bytes(a, x);
  Bytes(b, y);
  int n = 0;
  // Counts byte positions, not bits: 0x00 against 0xFF is one difference.
  for (int i = 0; i < 16; ++i) n += x[i] != y[i];
  return n;
}

}  // namespace

std::optional<GUID> MDParseGuid(const std::string& text) {
  static constexpr char kShape[] = "{........-....-....-....-............}";
  // Any length other than 38 is rejected first, which keeps text[i + 1] in range below.
  if (text.size() != sizeof kShape - 1) return std::nullopt;
  uint8_t bytes[16];
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Braces and dashes must match exactly; the dot runs have even lengths (8, 4, 4, 4, 12), so
    // each dot pair is one byte and the 32 dots fill exactly 16 bytes.
    if (kShape[i] != '.') {
      if (text[i] != kShape[i]) return std::nullopt;
      continue;
    }
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  return FromBytes(bytes);
}

std::string MDGuidText(const GUID& g) {
  char text[40];
  // Uppercase hex in the shape MDParseGuid accepts, so the text parses back to the same GUID; 38
  // characters and the terminator fit in 40.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

const std::vector<TMDContractIid>& MDContractIids() {
  // Built on the first call with thread-safe static initialization; the entries then stay at fixed
  // addresses, so the pointers MDFindContractIid returns stay valid.
  static const std::vector<TMDContractIid> table = [] {
    std::vector<TMDContractIid> out;
    for (const TPublished& p : kPublished) out.push_back({p.Name, *MDParseGuid(p.Text)});
    return out;
  }();
  return table;
}

const TMDContractIid* MDFindContractIid(const GUID& iid) {
  for (const TMDContractIid& entry : MDContractIids())
    if (entry.Iid == iid) return &entry;
  return nullptr;
}

const TMDContractIid* MDFindContractIid(const std::string& name) {
  for (const TMDContractIid& entry : MDContractIids())
    if (entry.Name == name) return &entry;
  return nullptr;
}

std::string MDDescribeUnknownIid(const GUID& iid) {
  std::string text = MDGuidText(iid) + ", unknown to the contract";
  const TMDContractIid* nearest = nullptr;
  // Starting at kMDNearBytes + 1 admits only entries at most that many bytes away; the strict
  // comparison keeps the earlier table entry on a tie.
  int best = kMDNearBytes + 1;
  for (const TMDContractIid& entry : MDContractIids()) {
    const int d = DifferingBytes(entry.Iid, iid);
    if (d < best) best = d, nearest = &entry;
  }
  if (nearest) text += " (" + nearest->Name + " is " + MDGuidText(nearest->Iid) + ")";
  return text;
}

std::string MDKitMismatches() {
  std::string text;
  for (const TPublished& p : kPublished) {
    const GUID published = *MDParseGuid(p.Text);
    // A constant equal to its parsed text adds nothing; each difference adds one clause, joined to
    // the previous one by "; ".
    if (p.Header == published) continue;
    text += std::string(text.empty() ? "" : "; ") + p.Name + " is " + MDGuidText(p.Header) +
            " in the header, " + p.Text + " in the contract";
  }
  return text;
}

std::optional<GUID> MDFindNearAnswer(IUnknown* object, const GUID& wanted) {
  if (!object) return std::nullopt;
  uint8_t base[16];
  Bytes(wanted, base);
  // An interface handed out is released at once, so probing leaves the object's count as it was.
  auto answers = [&](const uint8_t bytes[16]) -> std::optional<GUID> {
    const GUID iid = FromBytes(bytes);
    void* itf = nullptr;
    if (MD_FAILED(object->QueryInterface(iid, &itf)) || !itf) return std::nullopt;
    static_cast<IUnknown*>(itf)->Release();
    return iid;
  };
  uint8_t probe[16];
  // 16 positions times 255 other values makes 4080 queries; the wanted identity itself is never
  // asked.
  for (int i = 0; i < 16; ++i) {
    std::memcpy(probe, base, 16);
    for (int v = 0; v < 256; ++v) {
      if (v == base[i]) continue;
      probe[i] = static_cast<uint8_t>(v);
      if (auto hit = answers(probe)) return hit;
    }
  }
  // Both bytes of each of the 15 neighbouring pairs change, making 975375 queries; since both must
  // differ from wanted, no probe from the first pass repeats.
  for (int i = 0; i + 1 < 16; ++i) {
    std::memcpy(probe, base, 16);
    for (int v = 0; v < 256; ++v) {
      if (v == base[i]) continue;
      probe[i] = static_cast<uint8_t>(v);
      for (int w = 0; w < 256; ++w) {
        if (w == base[i + 1]) continue;
        probe[i + 1] = static_cast<uint8_t>(w);
        if (auto hit = answers(probe)) return hit;
      }
    }
  }
  return std::nullopt;
}
