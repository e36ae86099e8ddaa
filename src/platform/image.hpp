#pragma once
// An RGB picture in memory (3 bytes per pixel, rows top to bottom) and its PNG form.
#include "platform/types.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::platform {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3

  bool empty() const { return width <= 0 || height <= 0; }
  Rgb at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Outcome save_png(const Image& image, const std::string& path);
Result<Image> load_png(const std::string& path);

}  // namespace zelvo::platform
