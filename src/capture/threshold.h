// The optional threshold file: each line is echoed to standard output; a line
// holding "parallax_threshold" sets the threshold to the last number on it.
#pragma once

#include <cstdio>

#include "pln_types.h"

enum { THRESHOLD_DEFAULT = 10000 };

// Reads the file at path into *threshold; a file that cannot be opened sets
// the default. Lines without the key leave *threshold as it was.
void thrReadFile(const char* path, i32* threshold, FILE* echo);

// The value of one line (line ends removed) when it holds the key: the last
// run of decimal digits from the key on (runs beyond the i32 range count as
// INT32_MAX), 0 without digits. False without the key.
bool thrParseLine(const char* line, i32* value);
