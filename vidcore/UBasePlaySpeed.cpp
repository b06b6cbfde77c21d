// UBasePlaySpeed.cpp - the speed actions of "Simple Playback": Faster, Slower, Normal Speed.
// The graph keeps the pitch (its audio chain stretches the sound) and keeps the rate across
// seeks; these only pick the rate.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "UBasePlay.h"

namespace {

constexpr double kRates[] = {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0};

}  // namespace

// The next rate of the ladder above (direction > 0) or below (< 0) `current`, which need not be
// on the ladder; `current` itself at either end, 1 for direction 0.
double MDNextRate(double current, int direction) {
  if (direction == 0) return 1.0;
  if (!(current > 0) || !std::isfinite(current)) return 1.0;
  if (direction > 0) {
    for (double r : kRates)
      if (r > current + 1e-9) return r;
    return std::min(current, kRates[std::size(kRates) - 1]);
  }
  for (auto it = std::rbegin(kRates); it != std::rend(kRates); ++it)
    if (*it < current - 1e-9) return *it;
  return std::max(current, kRates[0]);
}

HRESULT TBasePlay::StepRate(int direction) {
  double rate = 1.0;
  const HRESULT got = GetRate(&rate);
  if (got != S_OK) return got;
  const double next = MDNextRate(rate, direction);
  if (next == rate) return S_FALSE;
  return SetRate(next);
}
