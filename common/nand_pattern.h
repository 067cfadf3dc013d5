#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tamblin {

// Test data of the controller's block test and of the scans that read it back. The same
// generator runs on both sides, so a read-back compares equal only when every byte came
// through unchanged.
inline constexpr size_t kPatternRestartBytes = 2048;

// Shifts the state left by one and feeds bit 0 with the exclusive-or of bits 1, 2, 3 and 7
// of the old state; returns the new low byte. The output depends only on the low byte of
// the start state and has period 255; a low byte of 0 stays 0.
uint8_t NextPatternByte(uint32_t& state);

// The expected data of a read-back: the sequence from `seed`, started anew at every
// multiple of 2,048 bytes of `out`.
void FillPatternSequence(std::span<uint8_t> out, uint32_t seed);

}  // namespace tamblin
