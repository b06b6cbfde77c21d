// FuzzStream.h - what the stream targets share: a stream parser fed in pieces of the sizes a
// network read may bring.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "UMDStreamParse.h"

struct TFedStream {
  explicit TFedStream(bool http) : Parser(http) {}
  TMDStreamParser Parser;
  std::vector<uint8_t> Audio;
  std::string Title;
  bool TitleChanged = false;
};

// Input: one byte that sets the piece size (byte * step + 1), then what the server sends, fed
// whole and then ended. `data` and `size` are left on what the server sent. False for an input
// too short to have the piece byte.
inline bool MDFeedInPieces(TFedStream& s, const uint8_t*& data, size_t& size, size_t step) {
  if (size < 1) return false;
  const size_t piece = size_t(data[0]) * step + 1;
  ++data, --size;
  for (size_t off = 0; off < size; off += piece)
    s.Parser.Feed(data + off, std::min(piece, size - off), s.Audio, s.Title, s.TitleChanged);
  s.Parser.Ended();
  return true;
}
