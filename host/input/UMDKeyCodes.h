// UMDKeyCodes.h - key codes for keys that have no virtual-key code.
//
// A virtual-key code names a key of the US layout. Keys that other layouts add or change (ä, ö,
// ü, ß, §, é, a Cyrillic or Greek letter, a dead accent key, a vendor key) have none. They are
// handed to the kernel's IMDInputSink with codes above the virtual-key range, each of which names
// its key without any state:
//   - MD_VK_CHAR_FIRST + c, for the key whose character is c (a letter in its capital form, as
//     the letters A to Z): the keyboard module names every code above 0xFFFF by the character of
//     its low 16 bits, so the name is the character itself, "Ä" or "Ж".
//   - MD_VK_NATIVE_FIRST + n, for a key known only by the window system's key code n (an X11 key
//     code, 8 to 255 on X11): the keyboard module names it "Key n".
// The native block sits where the low 16 bits are the low surrogates, which are no text of
// their own, so no name that a key code could give before now changes.
//
// Threads: constants only.
#pragma once

#include <cstdint>

inline constexpr uint32_t MD_VK_CHAR_FIRST = 0x10000;    // + a character of the BMP
inline constexpr uint32_t MD_VK_NATIVE_FIRST = 0x1DC00;  // + a native key code
inline constexpr uint32_t MD_VK_NATIVE_LIMIT = 0x400;    // native key codes 1 to 0x3FF

// The code of the key whose (capital) character is `ch`; 0 for a character that cannot name a
// key: a control character, the space, a surrogate half.
inline constexpr uint32_t MDCharKeyCode(char32_t ch) {
  if (ch <= 0x20 || (ch >= 0x7F && ch <= 0xA0) || ch > 0xFFFF) return 0;
  if (ch >= 0xD800 && ch <= 0xDFFF) return 0;
  return MD_VK_CHAR_FIRST + static_cast<uint32_t>(ch);
}

// The code of the key with the native key code `native`; 0 when there is none.
inline constexpr uint32_t MDNativeKeyCode(uint32_t native) {
  return native > 0 && native < MD_VK_NATIVE_LIMIT ? MD_VK_NATIVE_FIRST + native : 0;
}
