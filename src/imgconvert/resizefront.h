// The image library's resize entry and the area-average resize into grey.
#pragma once

#include "pln_types.h"

// Resizes srcRect of src into dstRect of dst (null rectangles: whole images),
// within one format or into grey 0x701. 0 done, 2 a null record or bad
// rectangle, 3 a pair of formats with no resizer (two different formats
// other than into grey among them; nothing written), 4 no memory, -1 / -2
// from the resizers.
int imgResizeFront(const PlaneImage* src, const IRect* srcRect, PlaneImage* dst,
                   const IRect* dstRect, MemMgr mgr);

// Area-average resize of the 8-bit rows at plane 0 of src into the grey rows of
// dst. 0 done, 1 a null record (or a source without pixels), 4 no memory.
int imgResizeConvert(const PlaneImage* src, PlaneImage* dst);

#ifdef PLN_TEST_HOOKS
// imgResizeConvert with every sum taken one sample at a time.
int imgResizeConvertScalar(const PlaneImage* src, PlaneImage* dst);
// Column (or row) intervals of the grey area resize: first[i] and the count
// of source columns of destination pixel i, for i < m. Returns false when
// the table cannot be allocated.
bool imgResizeConvertIntervals(i32 n, i32 m, i32* first, i32* count);
#endif
