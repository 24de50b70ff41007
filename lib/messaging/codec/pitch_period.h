#pragma once
// The play-speed conversion's numeric helpers: the pitch period of recent
// speech, and the two linear cross-fades that join whole periods. They keep
// no state and allocate nothing.

namespace nim::codec {

constexpr int kPitchSearchMinLag = 20;
constexpr int kPitchSearchMaxLag = 150;
constexpr int kPitchSearchSpan = 200;

// The lag from 20 to 150 whose correlation over 200 samples is largest, ties
// to the larger lag. `signal` has 150 samples before it and 200 from it on.
int PitchPeriod(const float* signal);

// Fades from the signal one period back to the current one: count samples.
// `source` has lag samples before it. A count of 0 or less writes nothing.
void SpliceTowardCurrent(const float* source, float* destination, int lag, int count);

// Fades from the signal one period back to the one two periods back.
// `source` has 2 x lag samples before it.
void SpliceTowardOlderPeriod(const float* source, float* destination, int lag, int count);

}  // namespace nim::codec
