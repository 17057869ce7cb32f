// JPEG photographs of the test data, decoded with libjpeg into rows of one
// grey byte or three R,G,B bytes a pixel, for the tests that read them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pln_types.h"

#if defined(PLN_HAVE_JPEG)
#include <jpeglib.h>
#endif

namespace testjpeg {

constexpr int kRead = 0;
constexpr int kNoFile = -1;    // the file cannot be opened
constexpr int kNoReader = -2;  // this build has no JPEG reader

#if defined(PLN_HAVE_JPEG)
// Decodes the JPEG whose source `c` has been given, then destroys `c`.
inline void decodeJpeg(jpeg_decompress_struct* c, int channels, int* w, int* h,
                       std::vector<u8>* px) {
    jpeg_read_header(c, TRUE);
    c->out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(c);
    *w = static_cast<int>(c->output_width);
    *h = static_cast<int>(c->output_height);
    const size_t stride = static_cast<size_t>(*w) * channels;
    px->resize(stride * *h);
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = px->data() + static_cast<size_t>(c->output_scanline) * stride;
        jpeg_read_scanlines(c, &row, 1);
    }
    jpeg_finish_decompress(c);
    jpeg_destroy_decompress(c);
}
#endif

// Decodes the file at `path` with `channels` 1 (grey) or 3 (R,G,B); on
// failure leaves *w, *h and *px as they were.
inline int readJpeg(const std::string& path, int channels, int* w, int* h, std::vector<u8>* px) {
#if defined(PLN_HAVE_JPEG)
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return kNoFile;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    decodeJpeg(&cinfo, channels, w, h, px);
    std::fclose(f);
    return kRead;
#else
    (void)path;
    (void)channels;
    (void)w;
    (void)h;
    (void)px;
    return kNoReader;
#endif
}

// The same for a JPEG held in memory (`bytes`, `size`).
inline int readJpegMem(const u8* bytes, size_t size, int channels, int* w, int* h,
                       std::vector<u8>* px) {
#if defined(PLN_HAVE_JPEG)
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<u8*>(bytes), static_cast<unsigned long>(size));
    decodeJpeg(&cinfo, channels, w, h, px);
    return kRead;
#else
    (void)bytes;
    (void)size;
    (void)channels;
    (void)w;
    (void)h;
    (void)px;
    return kNoReader;
#endif
}

}  // namespace testjpeg
