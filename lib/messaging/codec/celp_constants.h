#pragma once
// The dimensions of the compressed voice stream (format 1).
#include <cstdint>

namespace nim::codec {

constexpr int kFrameSamples = 192;     // 24 ms at 8000 samples per second
constexpr int kSubframes = 4;
constexpr int kSubframeSamples = 48;
constexpr int kVectorsPerSubframe = 12;
constexpr int kVectorSamples = 4;
constexpr int kVectorsPerFrame = kSubframes * kVectorsPerSubframe;
constexpr int kOrder = 10;             // predictor order
constexpr int kFrameBytes = 48;        // 384 bits

constexpr int kPitchSets = 64;
constexpr int kShapes = 32;
constexpr int kQuantiserLevels = 64;
// A 7-bit lag index counts from the shortest lag.
constexpr int kMinLag = 20;
constexpr int kMaxLag = kMinLag + 127;

// Bits of the ten reflection-coefficient indices.
constexpr int kReflectionBits[kOrder] = {6, 6, 5, 5, 4, 4, 4, 4, 3, 3};

// Stream headers: before the first frame, and before every fourth frame after.
constexpr uint8_t kFirstHeader[6] = {0xAA, 0xFF, 0x40, 0x01, 0x00, 0x01};
constexpr uint8_t kLaterHeader[4] = {0xAA, 0xFF, 0x40, 0x00};

// The backward-adaptive gain: predicted decibels plus this offset, limited.
constexpr float kGainOffsetDb = 32.0f;
constexpr float kGainMinDb = 0.0f;
constexpr float kGainMaxDb = 60.0f;

}  // namespace nim::codec
