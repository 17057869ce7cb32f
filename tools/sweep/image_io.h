// JPEG and PNG files as RGB images (libjpeg-turbo, libpng).
#ifndef SWEEP_IMAGE_IO_H
#define SWEEP_IMAGE_IO_H

#include <string>
#include <vector>

#include "sweep_render.h"

namespace sweep {

// Reads a JPEG or PNG (told apart by their signatures). false with a message on failure.
bool readImage(const std::string& path, RgbImage* out, std::string* err);
bool writeJpeg(const std::string& path, const RgbImage& img, int quality, std::string* err);
// alpha: one byte per pixel, or null for an RGB file.
bool writePng(const std::string& path, const RgbImage& img, const std::vector<uint8_t>* alpha,
              std::string* err);

}  // namespace sweep

#endif
