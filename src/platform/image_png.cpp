/*
 * Converts between Image and PNG files through libpng's simplified API, which describes a picture
 * in one png_image struct. Both directions use 8-bit RGB rows without padding, the layout of
 * Image::rgb, and put libpng's message into the error when a call fails.
 */
#include "platform/image.hpp"

#include <png.h>

#include <cerrno>
#include <cstring>

namespace zelvo::platform {

Outcome save_png(const Image& image, const std::string& path) {
  // A 4 x 2 picture needs 4 * 2 * 3 = 24 bytes; with fewer, libpng would read past the end of the
  // buffer.
  if (image.empty() || image.rgb.size() < static_cast<std::size_t>(image.width) * image.height * 3)
    return Outcome::failure("cannot save an empty picture as " + path);
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr)) {
    std::string why = png.message[0] ? png.message : std::strerror(errno);
    png_image_free(&png);
    return Outcome::failure("cannot write " + path + ": " + why);
  }
  return {};
}

Result<Image> load_png(const std::string& path) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    std::string why = png.message;
    png_image_free(&png);
    return Result<Image>::failure("cannot read the picture " + path + ": " + why);
  }
  // Must be set before the buffer is sized, because PNG_IMAGE_SIZE depends on the format: 4 x 2 in
  // RGB gives 24 bytes.
  png.format = PNG_FORMAT_RGB;
  Image img;
  img.width = static_cast<int>(png.width);
  img.height = static_cast<int>(png.height);
  img.rgb.resize(PNG_IMAGE_SIZE(png));
  // Transparent pixels are composed onto white, as a viewer shows them.
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&png, &white, img.rgb.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return Result<Image>::failure("cannot read the picture " + path + ": " + why);
  }
  return img;
}

}  // namespace zelvo::platform
