// Cross-fade of two images of one pixel format into an output view: a linear
// ramp from the first image to the second across the width (Q23 weights) or
// down the height (Q22 weights).
#pragma once

#include <cstdint>

#include "pln_types.h"

// mode 0, 1, 4: across the width; 2, 3, 5: down the height; above 5: nothing.
// setUpOutput non-zero: set the output up to the blend size first (imgSetup).
int imgCrossFade(const PlaneImage* first, const PlaneImage* second, const IRect* firstRect,
                 const IRect* secondRect, PlaneImage* out, u32 mode, intptr_t setUpOutput,
                 MemMgr mgr);

// One plane of a three-plane or grey image (0x601-0x608, 0x701), or of a
// two-plane image (0x801-0x806), in one direction.
int imgCrossFadePlanarH(const PlaneImage* first, const PlaneImage* second, const IRect* firstRect,
                        const IRect* secondRect, PlaneImage* out, u32 plane, intptr_t setUpOutput,
                        MemMgr mgr);
int imgCrossFadeSemiPlanarH(const PlaneImage* first, const PlaneImage* second,
                            const IRect* firstRect, const IRect* secondRect, PlaneImage* out,
                            u32 plane, intptr_t setUpOutput, MemMgr mgr);
int imgCrossFadePlanarV(const PlaneImage* first, const PlaneImage* second, const IRect* firstRect,
                        const IRect* secondRect, PlaneImage* out, u32 plane, intptr_t setUpOutput,
                        MemMgr mgr);
int imgCrossFadeSemiPlanarV(const PlaneImage* first, const PlaneImage* second,
                            const IRect* firstRect, const IRect* secondRect, PlaneImage* out,
                            u32 plane, intptr_t setUpOutput, MemMgr mgr);

// Floor average of two rows of byte pairs, rows of `pairs` pairs. The first
// expects 4-byte aligned row starts; the second averages single pairs until
// the starts are aligned. The output may be either source.
void imgAveragePairRows(const u8* a, const u8* b, u8* out, i32 pairs, i32 rows, i32 pitchA,
                        i32 pitchB, i32 pitchOut);
void imgAveragePairRowsUnaligned(const u8* a, const u8* b, u8* out, i32 pairs, i32 rows, i32 pitchA,
                                 i32 pitchB, i32 pitchOut);
