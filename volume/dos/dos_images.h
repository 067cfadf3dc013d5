#pragma once

#include <cstddef>

// The nasm outputs embedded by the build (dos_images.cpp is generated).
namespace tamblin::dos_internal {

struct EmbeddedImage {
  const char* Name;  // output file name, e.g. "IO.SYS" or "boot_fat16.bin"
  const unsigned char* Bytes;
  std::size_t Size;
};

extern const EmbeddedImage kImages[];
extern const int kImageCount;

}  // namespace tamblin::dos_internal
