// Image files as RGB images: JPEG and PNG (libjpeg-turbo, libpng) in builds that
// have them, binary PPM in every build; raw bytes.
#ifndef SWEEP_IMAGE_IO_H
#define SWEEP_IMAGE_IO_H

#include <string>
#include <vector>

#include "sweep_render.h"

namespace sweep {

// Whether this build reads and writes JPEG and PNG; without, those calls fail.
bool imageFilesBuilt();
// Reads a JPEG, PNG or PPM (told apart by their signatures). false with a message on failure.
bool readImage(const std::string& path, RgbImage* out, std::string* err);
// Binary PPM ("P6", 8-bit): the raw frame format of recorded captures.
bool writePpm(const std::string& path, const RgbImage& img, std::string* err);
// The bytes as they are.
bool writeRaw(const std::string& path, const std::vector<uint8_t>& bytes, std::string* err);
bool writeJpeg(const std::string& path, const RgbImage& img, int quality, std::string* err);
// alpha: one byte per pixel, or null for an RGB file.
bool writePng(const std::string& path, const RgbImage& img, const std::vector<uint8_t>* alpha,
              std::string* err);

}  // namespace sweep

#endif
