/*
 * Reads a text file piece by piece through a 255-character buffer and takes the threshold from the
 * pieces that hold the key; a later match overrides an earlier one.
 */
#include "threshold.h"

#include <cstring>

namespace {

const char kKey[] = "parallax_threshold";

}  // namespace

bool thrParseLine(const char* line, i32* value) {
    if (!line || !line[0]) return false;
    const char* p = std::strstr(line, kKey);
    if (!p) return false;
    i32 v = 0;
    while (*p) {
        // Signs and points only separate runs: -12.5 ends as 5.
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        i64 run = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            // Growth stops past INT32_MAX, so the i64 cannot overflow however long the run is.
            if (run <= INT32_MAX) run = run * 10 + (*p - '0');
        }
        v = run > INT32_MAX ? INT32_MAX : static_cast<i32>(run);
    }
    *value = v;
    return true;
}

void thrReadFile(const char* path, i32* threshold, FILE* echo) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        *threshold = THRESHOLD_DEFAULT;
        return;
    }
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
        if (echo) (void)std::fprintf(echo, "%s\n\n", line);
        i32 v = 0;
        if (thrParseLine(line, &v)) *threshold = v;
    }
    (void)std::fclose(f);
}
