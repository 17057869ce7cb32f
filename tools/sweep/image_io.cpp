// Image files: JPEG and PNG when the build has libjpeg and libpng, binary PPM always.
#include "image_io.h"

#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#ifdef PLN_SWEEP_IMAGE_LIBS
#include <jpeglib.h>
#include <png.h>
#endif

namespace sweep {
namespace {

// A header number of a binary PPM: blanks and '#' comments skipped before it.
bool ppmNumber(std::FILE* f, int* out) {
    // c is always one character ahead: this loop leaves it on the first character that is neither
    // blank nor comment, and the digit loop starts from there.
    int c = std::fgetc(f);
    for (;;) {
        // Stops on the newline itself, which the blank branch then skips, so several comment lines
        // in a row work.
        if (c == '#')
            while (c != EOF && c != '\n') c = std::fgetc(f);
        else if (c != EOF && std::isspace(c))
            c = std::fgetc(f);
        else
            break;
    }
    long v = 0;
    int digits = 0;
    // The bound is tested before each digit, so v never passes 10000009 and cannot overflow a
    // 32-bit long; such a value is then refused.
    for (; c != EOF && std::isdigit(c) && v <= 1000000; c = std::fgetc(f), ++digits)
        v = v * 10 + (c - '0');
    // One blank ends the number (the last one, before the pixels, is read here).
    if (digits == 0 || v > 1000000 || c == EOF || !std::isspace(c)) return false;
    *out = static_cast<int>(v);
    return true;
}

// Binary PPM ("P6", 8-bit samples), the signature already read.
bool readPpm(std::FILE* f, RgbImage* out, std::string* err) {
    int w = 0, h = 0, maxval = 0;
    // The short circuit keeps the reads in header order: width, height, largest sample. The
    // product is taken in 64 bits and may reach 2^28 pixels, so 65536 x 4096 passes and 65536 x
    // 4097 does not.
    if (!ppmNumber(f, &w) || !ppmNumber(f, &h) || !ppmNumber(f, &maxval) || maxval != 255 ||
        w <= 0 || h <= 0 || w > 65536 || h > 65536 || int64_t{w} * h > (int64_t{1} << 28)) {
        *err = "PPM: not an 8-bit binary PPM of a sensible size";
        return false;
    }
    out->width = w;
    out->height = h;
    out->px.resize(size_t(w) * h * 3);
    // ppmNumber has consumed the single blank after the last number, so this read starts at the
    // first pixel byte. Bytes after the pixels are ignored.
    if (std::fread(out->px.data(), 1, out->px.size(), f) != out->px.size()) {
        *err = "PPM: the pixels are cut short";
        return false;
    }
    return true;
}

}  // namespace

bool writePpm(const std::string& path, const RgbImage& img, std::string* err) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *err = "cannot write " + path;
        return false;
    }
    // px is written as it stands, so it must hold width * height * 3 bytes to match this header.
    std::fprintf(f, "P6\n%d %d\n255\n", img.width, img.height);
    const bool ok = std::fwrite(img.px.data(), 1, img.px.size(), f) == img.px.size();
    // fclose comes first in the test so that the file is closed even after a short write; it also
    // flushes, so a full disk may show only here.
    if (std::fclose(f) != 0 || !ok) {
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

// Writes the bytes with no header, so a reader must know the layout. On a failed write the partial
// file stays on disk.
bool writeRaw(const std::string& path, const std::vector<uint8_t>& bytes, std::string* err) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *err = "cannot write " + path;
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) {
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

bool imageFilesBuilt() {
#ifdef PLN_SWEEP_IMAGE_LIBS
    return true;
#else
    return false;
#endif
}

#ifdef PLN_SWEEP_IMAGE_LIBS
namespace {

// mgr must stay the first member: libjpeg hands back a pointer to it, which jpegFail casts to the
// whole structure.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit must not return, and its default ends the process. This one stores the
// message in the caller's JpegError, then jumps to the caller's setjmp.
void jpegFail(j_common_ptr c) {
    JpegError* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->text);
    std::longjmp(e->jump, 1);
}

bool readJpeg(std::FILE* f, RgbImage* out, std::string* err) {
    jpeg_decompress_struct d;
    JpegError e;
    // jpeg_std_error fills in the whole manager, so error_exit has to be replaced after it.
    d.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpegFail;
    e.text[0] = 0;
    // Set before the first decoder call, since an error in any of them lands here. The file is
    // left open for readImage to close.
    if (setjmp(e.jump)) {
        jpeg_destroy_decompress(&d);
        *err = std::string("JPEG: ") + e.text;
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    // Reading the header picks a default colour space, so the choice goes between it and the
    // start. A grey picture then also comes out as three bytes a pixel.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out->width = static_cast<int>(d.output_width);
    out->height = static_cast<int>(d.output_height);
    out->px.resize(size_t(out->width) * out->height * 3);
    // The library advances output_scanline with each row read, so it serves as both loop counter
    // and row index.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out->px.data() + size_t(d.output_scanline) * out->width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

bool readPng(const std::string& path, RgbImage* out, std::string* err) {
    png_image im;
    // libpng's simplified interface needs a zeroed structure with its version set before the first
    // call.
    std::memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&im, path.c_str())) {
        *err = std::string("PNG: ") + im.message;
        return false;
    }
    // Must precede PNG_IMAGE_SIZE, which works out the bytes from the format: three a pixel here.
    im.format = PNG_FORMAT_RGB;
    out->width = static_cast<int>(im.width);
    out->height = static_cast<int>(im.height);
    out->px.resize(PNG_IMAGE_SIZE(im));
    if (!png_image_finish_read(&im, nullptr, out->px.data(), 0, nullptr)) {
        *err = std::string("PNG: ") + im.message;
        png_image_free(&im);
        return false;
    }
    return true;
}

}  // namespace
#endif

bool readImage(const std::string& path, RgbImage* out, std::string* err) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *err = "cannot open " + path;
        return false;
    }
    unsigned char sig[8] = {0};
    const size_t n = std::fread(sig, 1, 8, f);
    bool ok;
    // The kind is told from the leading bytes, not the file's extension; n guards against files
    // shorter than a signature.
    if (n >= 3 && sig[0] == 'P' && sig[1] == '6' && std::isspace(sig[2])) {
        // Only "P6" is skipped, so the blank after it is still there for ppmNumber.
        std::rewind(f);
        std::fgetc(f);
        std::fgetc(f);
        ok = readPpm(f, out, err);
        std::fclose(f);
#ifdef PLN_SWEEP_IMAGE_LIBS
    } else if (n >= 3 && sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF) {
        std::rewind(f);
        ok = readJpeg(f, out, err);
        std::fclose(f);
    } else if (n == 8 && png_sig_cmp(sig, 0, 8) == 0) {
        // readPng opens the path itself, so this handle is no longer needed.
        std::fclose(f);
        ok = readPng(path, out, err);
#endif
    } else {
        std::fclose(f);
        *err = path + (imageFilesBuilt() ? " is neither JPEG, PNG nor PPM"
                                         : " is not a PPM (this build reads no JPEG or PNG)");
        return false;
    }
    if (ok && (out->width <= 0 || out->height <= 0)) {
        *err = path + " has no pixels";
        ok = false;
    }
    if (!ok) *err = path + ": " + *err;
    return ok;
}

#ifdef PLN_SWEEP_IMAGE_LIBS
bool writeJpeg(const std::string& path, const RgbImage& img, int quality, std::string* err) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *err = "cannot write " + path;
        return false;
    }
    jpeg_compress_struct c;
    JpegError e;
    c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpegFail;
    e.text[0] = 0;
    // An error in any later libjpeg call lands here, where both the compressor and the file opened
    // above are released.
    if (setjmp(e.jump)) {
        jpeg_destroy_compress(&c);
        std::fclose(f);
        *err = path + ": JPEG: " + e.text;
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(img.width);
    c.image_height = static_cast<JDIMENSION>(img.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so it is set first; the quality then replaces the
    // default tables.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // libjpeg's row type is not const, but the compressor only reads the row.
        JSAMPROW row = const_cast<JSAMPROW>(img.px.data() +
                                            size_t(c.next_scanline) * img.width * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (std::fclose(f) != 0) {
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

bool writePng(const std::string& path, const RgbImage& img, const std::vector<uint8_t>* alpha,
              std::string* err) {
    png_image im;
    std::memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    im.width = static_cast<png_uint_32>(img.width);
    im.height = static_cast<png_uint_32>(img.height);
    // Declared outside the branch because px may point into it until the file is written.
    std::vector<uint8_t> rgba;
    const void* px = img.px.data();
    im.format = PNG_FORMAT_RGB;
    if (alpha) {
        im.format = PNG_FORMAT_RGBA;
        rgba.resize(size_t(img.width) * img.height * 4);
        // alpha must hold one byte for each pixel. Pixel 2 takes bytes 6 to 8 of px into 8 to 10
        // of rgba, and its alpha goes into byte 11.
        for (size_t i = 0; i < size_t(img.width) * img.height; ++i) {
            std::memcpy(&rgba[i * 4], &img.px[i * 3], 3);
            rgba[i * 4 + 3] = (*alpha)[i];
        }
        px = rgba.data();
    }
    if (!png_image_write_to_file(&im, path.c_str(), 0, px, 0, nullptr)) {
        *err = path + ": PNG: " + im.message;
        return false;
    }
    return true;
}
#else
// Stands in when the libraries are absent, so callers build unchanged and get an ordinary failure
// with a message; no file is created.
bool writeJpeg(const std::string& path, const RgbImage&, int, std::string* err) {
    *err = path + ": this build writes no JPEG (no libjpeg)";
    return false;
}

bool writePng(const std::string& path, const RgbImage&, const std::vector<uint8_t>*,
              std::string* err) {
    *err = path + ": this build writes no PNG (no libpng)";
    return false;
}
#endif

}  // namespace sweep
