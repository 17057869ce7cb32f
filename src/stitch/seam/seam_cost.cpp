// Seam cost map: luma differences of the overlap, invalid cells outside the
// masks, and a penalty over the faces with passages left between them.
#include <cstring>

#include "geom.h"
#include "numeric.h"
#include "pln_thread.h"
#include "seam.h"
#include "simd.h"

namespace {

// Both rectangles are in map coordinates, with the overlap's top left corner as origin. clip is
// the part inside the overlap and bounds the cells that get written; full may reach past the map
// and gives the face its true size and centre.
struct FaceEntry {
    IRect clip;
    IRect full;
    i32 code;
};

// Scratch space for one cost map, taken from the pool and zeroed, so n (faces) and np (passages)
// start at 0. Neither may exceed SEAM_MAX_FACES.
struct FaceWork {
    FaceEntry e[SEAM_MAX_FACES];
    IRect pass[SEAM_MAX_FACES];
    i32 n;
    i32 np;
};

// Work record of one thread. The job is shared by the slices and only read, so it must outlive the
// threads.
struct Slice {
    void (*fn)(const void* job, i32 y0, i32 y1);
    const void* job;
    i32 y0, y1;
    SyncEvent* ev;
};

// Signals after its rows are written, because the caller takes the event as proof that the slice
// is finished.
void* sliceThread(void* arg) {
    Slice* s = static_cast<Slice*>(arg);
    s->fn(s->job, s->y0, s->y1);
    eventSignal(s->ev);
    return nullptr;
}

// Runs fn over rows [y0, y1) in up to four slices: three on short-lived
// threads, the last on the caller. A slice whose record, event or thread
// cannot be made runs on the caller.
void runSlices(LockedPool* pool, void (*fn)(const void*, i32, i32), const void* job, i32 y0,
               i32 y1) {
    const i32 rows = y1 - y0;
    if (rows <= 0) return;
    // Fewer than four rows are not worth splitting and run in one call on the caller.
    const i32 n = rows >= 4 ? 4 : 1;
    // Rounded up so that n slices cover every row: 10 rows give per = 3 and the slices 0-3, 3-6,
    // 6-9 and 9-10.
    const i32 per = (rows + n - 1) / n;
    Slice* s = n > 1 ? static_cast<Slice*>(poolAlloc(pool, sizeof(Slice) * static_cast<u64>(n)))
                     : nullptr;
    if (!s) {
        fn(job, y0, y1);
        return;
    }
    ThreadId tid[4] = {0, 0, 0, 0};
    for (i32 i = 0; i < n; ++i) {
        s[i].fn = fn;
        s[i].job = job;
        // Clamped to y1 because rounding up can use up the rows early. With 5 rows, per is 2, the
        // third slice is 4-5 and the last one is the empty 5-5.
        s[i].y0 = y0 + i * per < y1 ? y0 + i * per : y1;
        s[i].y1 = i == n - 1 ? y1 : (y0 + (i + 1) * per < y1 ? y0 + (i + 1) * per : y1);
        s[i].ev = nullptr;
    }
    for (i32 i = 0; i < n - 1; ++i) {
        s[i].ev = eventCreate();
        if (s[i].ev) tid[i] = threadCreate(sliceThread, &s[i]);
        // A zero id stands for no thread, whether the event or the thread itself could not be
        // made. The slice is then done here at once, and the wait loop below skips it.
        if (!tid[i]) {
            if (s[i].ev) eventDestroy(s[i].ev);
            s[i].ev = nullptr;
            fn(job, s[i].y0, s[i].y1);
        }
    }
    // The caller works on the last slice while the threads run, and only then starts to wait.
    fn(job, s[n - 1].y0, s[n - 1].y1);
    for (i32 i = 0; i < n - 1; ++i) {
        if (!tid[i]) continue;
        eventWait(s[i].ev, -1);
        eventDestroy(s[i].ev);
        // The join has to come before poolFree, since the thread reads its record in s.
        threadJoin(tid[i]);
    }
    poolFree(pool, s);
}

struct DiffJob {
    u16* map;
    const SeamStitchCtx* ctx;
};

// Map row y belongs to row overlapA.top + y of one image and overlapB.top + y of the other. Slices
// write separate rows of the map, so they need no lock.
void diffRows(const void* p, i32 y0, i32 y1) {
    const DiffJob* j = static_cast<const DiffJob*>(p);
    const SeamStitchCtx* c = j->ctx;
    const i32 W = c->mapWidth;
    for (i32 y = y0; y < y1; ++y) {
        const i32 ya = c->overlapA.top + y, yb = c->overlapB.top + y;
        // The image rows are passed from their column 0; seamDiffRow adds the left edge of each
        // overlap itself, because it needs the same absolute column for the mask.
        seamDiffRow(j->map + static_cast<u64>(y) * static_cast<u32>(W),
                    c->imgA->plane[0] + static_cast<i64>(ya) * c->imgA->pitch[0], c->maskA,
                    c->overlapA.left, ya,
                    c->imgB->plane[0] + static_cast<i64>(yb) * c->imgB->pitch[0], c->maskB,
                    c->overlapB.left, yb, W);
    }
}

// Eight mask bits from x on, all set.
inline bool maskByteSet(const BitMask* m, i32 x, i32 y) {
    // A false result only sends the block to the scalar path, so it is the right answer for a
    // missing mask and for any span that leaves it. The width test also keeps the read of b[1]
    // below within the row's bits.
    if (!m->bits || x < 0 || y < 0 || y >= m->height || x + 8 > m->width) return false;
    const u8* b = m->bits + static_cast<i64>(y) * m->pitch + (x >> 3);
    const i32 s = x & 7;
    // Bits are stored lowest first. For x = 13 the shift is 5: three bits come from the top of
    // b[0] and five from the bottom of b[1]. An aligned x needs b[0] alone, so the next byte is
    // not touched.
    const u32 v = s ? ((static_cast<u32>(b[0]) | (static_cast<u32>(b[1]) << 8)) >> s) : b[0];
    return (v & 0xFFu) == 0xFFu;
}

// Values of one face, computed once and shared by its slices. a2 and b2 are the squared horizontal
// and vertical half axes of its ellipse; the fifth values mark where the strips at the edges of
// the full rectangle begin or end.
struct PenaltyJob {
    u16* map;
    i32 W;
    IRect clip;
    i32 code;
    u64 direction;
    i32 fifthL, fifth4L, fifth4T, fifthT;
    const IRect* pass;
    i32 np;
    i32 cx, cy;
    float a2, b2, a2b2;
};

// Chooses which end of the face is filled out beyond the ellipse: the bottom or left strip for
// these codes, the top or right strip for the rest, code 0 included.
bool bodyLow(i32 code) {
    return code == 1 || code == 3 || code == 5 || code == 10 || code == 11 || code == 12;
}

// Raises the cells of a face to SEAM_FACE_COST within its clip, which must lie inside the map
// because the row is indexed without a further check.
void penaltyRows(const void* p, i32 y0, i32 y1) {
    const PenaltyJob* j = static_cast<const PenaltyJob*>(p);
    for (i32 y = y0; y < y1; ++y) {
        u16* row = j->map + static_cast<u64>(y) * static_cast<u32>(j->W);
        for (i32 x = j->clip.left; x < j->clip.right; ++x) {
            // Invalid cells must stay invalid, or the path search could walk through them.
            if (row[x] == SEAM_INVALID) continue;
            bool inPass = false;
            for (i32 k = 0; k < j->np && !inPass; ++k)
                inPass = x >= j->pass[k].left && x < j->pass[k].right && y >= j->pass[k].top &&
                         y < j->pass[k].bottom;
            // Cells in a passage keep their plain difference, which leaves the seam a cheap way
            // through the face.
            if (inPass) continue;
            const float dy = static_cast<float>(y - j->cy), dx = static_cast<float>(x - j->cx);
            // The ellipse equation multiplied by a2b2, so no division by a zero half axis can
            // occur. With half axes 20 and 30, the point dx = 20, dy = 0 gives 900 * 400 = 360000,
            // equal to a2b2, and the border counts as inside.
            bool inside = !(j->a2 * dy * dy + j->b2 * dx * dx > j->a2b2);
            if (!inside) {
                // Outside the ellipse, a strip across the clip is still blocked. With direction
                // set, a full top of 100 and a height of 50, a low code blocks the clip from row
                // 140 down and another code blocks it up to row 110.
                if (bodyLow(j->code))
                    inside = j->direction ? y >= j->fifth4T : x <= j->fifthL;
                else
                    inside = j->direction ? y <= j->fifthT : x >= j->fifth4L;
            }
            if (inside) row[x] = SEAM_FACE_COST;
        }
    }
}

inline i32 imax(i32 a, i32 b) { return a > b ? a : b; }
inline i32 imin(i32 a, i32 b) { return a < b ? a : b; }
inline i64 areaOf(const IRect& r) {
    return static_cast<i64>(r.right - r.left) * static_cast<i64>(r.bottom - r.top);
}
// Rectangles are half open, so two that merely share an edge do not meet, nor does an empty one
// meet anything.
inline bool meets(const IRect& a, const IRect& b) {
    return imax(a.left, b.left) < imin(a.right, b.right) &&
           imax(a.top, b.top) < imin(a.bottom, b.bottom);
}
IRect unite(const IRect& a, const IRect& b) {
    IRect r = {imin(a.left, b.left), imin(a.top, b.top), imax(a.right, b.right),
               imax(a.bottom, b.bottom)};
    return r;
}
// Passages beyond the capacity are dropped and their cells take the face cost. Pairs of faces can
// fill the list, so what is added last is lost first.
void addPass(FaceWork* fw, const IRect& r) {
    if (fw->np < SEAM_MAX_FACES) fw->pass[fw->np++] = r;
}

enum { CLS_NONE, CLS_DOWN, CLS_UP, CLS_RIGHT, CLS_LEFT };
// Tells growFaces on which side to add a quarter of the face size. The up and down classes count
// only when direction is set, left and right only when it is not.
i32 classOf(i32 code) {
    switch (code) {
    case 1:
    case 5:
    case 12: return CLS_DOWN;
    case 4:
    case 8:
    case 9: return CLS_UP;
    case 2:
    case 6:
    case 7: return CLS_RIGHT;
    case 3:
    case 10:
    case 11: return CLS_LEFT;
    default: return CLS_NONE;
    }
}

// Largest face of a list: widest (or tallest); the first wins a tie.
i32 largestFace(const FaceList* f, u64 direction) {
    // Starting at -1 lets even a face of zero size win. The result is an index into the list, not
    // into FaceWork, and stays -1 for an empty list.
    i32 best = -1, bv = -1;
    for (i32 i = 0; i < f->count; ++i) {
        const IRect& r = f->rects[i];
        const i32 v = direction ? r.right - r.left : r.bottom - r.top;
        if (v > bv) {
            bv = v;
            best = i;
        }
    }
    return best;
}

// Collects the faces of A and B that meet the overlap; returns the entry of
// the protected face (the largest of the frame with index 0) or -1.
i32 collectFaces(FaceWork* fw, const SeamStitchCtx* c) {
    i32 entryA = -1, entryB = -1;
    const FaceList* la = c->faceListA;
    const FaceList* lb = c->faceListB;
    if (la && la->count > 0 && la->rects) {
        // The largest face is sought in the whole list, so when it lies outside the overlap no
        // entry is protected.
        const i32 big = c->frameIdxA == 0 ? largestFace(la, c->direction) : -1;
        for (i32 i = 0; i < la->count; ++i) {
            IRect in;
            if (!rectIntersect(&in, &la->rects[i], &c->overlapA)) continue;
            if (fw->n >= SEAM_MAX_FACES) break;
            FaceEntry& e = fw->e[fw->n];
            e.clip = in;
            rectOffset(&e.clip, -c->overlapA.left, -c->overlapA.top);
            e.full = la->rects[i];
            rectOffset(&e.full, -c->overlapA.left, -c->overlapA.top);
            e.code = la->orientations ? la->orientations[i] : 0;
            // Skipped faces make list and entry indices drift apart, so the entry number is
            // recorded here.
            if (i == big) entryA = fw->n;
            ++fw->n;
        }
    }
    if (lb && lb->count > 0 && lb->rects) {
        const i32 big = c->frameIdxB == 0 ? largestFace(lb, c->direction) : -1;
        for (i32 i = 0; i < lb->count; ++i) {
            IRect in;
            if (!rectIntersect(&in, &lb->rects[i], &c->overlapB)) continue;
            IRect clip = in, full = lb->rects[i];
            rectOffset(&clip, -c->overlapB.left, -c->overlapB.top);
            rectOffset(&full, -c->overlapB.left, -c->overlapB.top);
            i32 into = -1;
            for (i32 k = 0; k < fw->n; ++k) {
                IRect is;
                if (!rectIntersect(&is, &full, &fw->e[k].full)) continue;
                const i64 ia = areaOf(is);
                // A face seen in both frames is recognised by an intersection above 35 percent of
                // either area. Two 100 by 100 faces shifted by 50 share 5000 cells, more than
                // 3500, and become one entry. The first match wins.
                if (ia > (areaOf(full) * 35) / 100 || ia > (areaOf(fw->e[k].full) * 35) / 100) {
                    into = k;
                    break;
                }
            }
            if (into >= 0) {
                // The merged entry covers both sightings but keeps the orientation code of the one
                // entered first.
                fw->e[into].clip = unite(fw->e[into].clip, clip);
                fw->e[into].full = unite(fw->e[into].full, full);
            } else {
                // The loop goes on when the table is full, because a later face may still merge
                // into an existing entry.
                if (fw->n >= SEAM_MAX_FACES) continue;
                into = fw->n++;
                fw->e[into].clip = clip;
                fw->e[into].full = full;
                fw->e[into].code = lb->orientations ? lb->orientations[i] : 0;
            }
            // After a merge this may be an entry that came from A.
            if (i == big) entryB = into;
        }
    }
    // Frame A takes precedence if both indices are 0.
    if (c->frameIdxA == 0) return entryA;
    if (c->frameIdxB == 0) return entryB;
    return -1;
}

// Stretches the protected face to one edge of the map, chosen by the yaw order of frame 0 and its
// partner and by orientFlag. Only clip changes, so the ellipse taken from full keeps its shape.
void protectFirstFace(FaceWork* fw, const SeamStitchCtx* c, i32 prot, i32 m) {
    const SweepCore* core = c->core;
    if (!core->vertical || prot < 0 || !core->frames) return;
    const u32 other = c->frameIdxA == 0 ? c->frameIdxB : c->frameIdxA;
    if (other >= SWEEP_SLOTS) return;
    // Room that must remain beyond the face before it is stretched the other way. With m = 16 it
    // is 40, so on a map 400 wide the clip is pulled to column 0 only if it ends before column
    // 360.
    const i32 m2 = 2 * m + 8;
    IRect& r = fw->e[prot].clip;
    if (core->frames[0].yaw < core->frames[other].yaw) {
        if (core->orientFlag) {
            if (r.right < c->mapWidth - m2) r.left = 0;
        } else if (r.bottom < c->mapHeight - m2) {
            r.top = 0;
        }
    } else if (core->orientFlag) {
        if (r.left > m2) r.right = c->mapWidth;
    } else if (r.top > m2) {
        r.bottom = c->mapHeight;
    }
}

// Enlarges faces before passages are laid out. Across the seam the margin is an eighth per side
// for a single face and a tenth when there are several; the side named by the orientation class
// gains a quarter of the face's size.
void growFaces(FaceWork* fw, const SeamStitchCtx* c) {
    const i32 W = c->mapWidth, H = c->mapHeight;
    const bool dir = c->direction != 0;
    if (fw->n == 1) {
        FaceEntry& e = fw->e[0];
        const i32 fwd = e.full.right - e.full.left, fh = e.full.bottom - e.full.top;
        const i32 cls = classOf(e.code);
        if (dir) {
            const i32 d = fwd / 8;
            e.full.left -= d;
            e.full.right += d;
            // clip is held to the map since it bounds writes, while full may grow past it so that
            // the ellipse stays centred. A face 80 wide gains 10 columns per side.
            e.clip.left = imax(0, e.clip.left - d);
            e.clip.right = imin(W, e.clip.right + d);
            if (cls == CLS_DOWN) {
                e.clip.bottom = imin(H, e.clip.bottom + fh / 4);
                e.full.bottom += fh / 4;
            } else if (cls == CLS_UP) {
                e.clip.top = imax(0, e.clip.top - fh / 4);
                e.full.top -= fh / 4;
            }
        } else {
            const i32 d = fh / 8;
            e.full.top -= d;
            e.full.bottom += d;
            e.clip.top = imax(0, e.clip.top - d);
            e.clip.bottom = imin(H, e.clip.bottom + d);
            if (cls == CLS_RIGHT) {
                e.clip.right = imin(W, e.clip.right + fwd / 4);
                e.full.right += fwd / 4;
            } else if (cls == CLS_LEFT) {
                e.clip.left = imax(0, e.clip.left - fwd / 4);
                e.full.left -= fwd / 4;
            }
        }
        return;
    }
    for (i32 i = 0; i < fw->n; ++i) {
        FaceEntry& e = fw->e[i];
        const i32 fwd = e.full.right - e.full.left, fh = e.full.bottom - e.full.top;
        const i32 cls = classOf(e.code);
        // E and F are the grown candidates. They are applied side by side below, and only for
        // neighbours that the grown clip would not touch.
        IRect E = e.clip, F = e.full;
        if (dir) {
            const i32 d = fwd / 10;
            E.left = imax(0, E.left - d);
            E.right = imin(W, E.right + d);
            F.left -= d;
            F.right += d;
            if (cls == CLS_DOWN) {
                E.bottom = imin(H, E.bottom + fh / 4);
                F.bottom += fh / 4;
            } else if (cls == CLS_UP) {
                E.top = imax(0, E.top - fh / 4);
                F.top -= fh / 4;
            }
        } else {
            const i32 d = fh / 10;
            E.top = imax(0, E.top - d);
            E.bottom = imin(H, E.bottom + d);
            F.top = imax(0, F.top - d);
            F.bottom = imin(H, F.bottom + d);
            if (cls == CLS_RIGHT) {
                E.right = imin(W, E.right + fwd / 4);
                F.right += fwd / 4;
            } else if (cls == CLS_LEFT) {
                E.left = imax(0, E.left - fwd / 4);
                F.left -= fwd / 4;
            }
        }
        // Both pointer tables and both value tables share the order left, top, right, bottom, and
        // sides[] holds indices into them.
        i32* ce[4] = {&e.clip.left, &e.clip.top, &e.clip.right, &e.clip.bottom};
        i32* fe[4] = {&e.full.left, &e.full.top, &e.full.right, &e.full.bottom};
        const i32 ev[4] = {E.left, E.top, E.right, E.bottom};
        const i32 fv[4] = {F.left, F.top, F.right, F.bottom};
        for (i32 j = 0; j < fw->n; ++j) {
            // A neighbour that E would run into allows no growth. If every other face is such a
            // neighbour, this face keeps its size.
            if (j == i || meets(fw->e[j].clip, E)) continue;
            const IRect& o = fw->e[j].clip;
            i32 sides[3];
            if (dir) {
                // Comparing sums of edges compares centres without halving. If E spans 80 to 120
                // and the neighbour 140 to 160, then 300 >= 200 picks the right side, the one
                // facing the neighbour; the two sides along the seam are always offered.
                sides[0] = (o.left + o.right >= E.left + E.right) ? 2 : 0;
                sides[1] = 1;
                sides[2] = 3;
            } else {
                sides[0] = (o.top + o.bottom >= E.top + E.bottom) ? 3 : 1;
                sides[1] = 0;
                sides[2] = 2;
            }
            for (i32 s : sides)
                if (*ce[s] != ev[s]) {
                    *ce[s] = ev[s];
                    *fe[s] = fv[s];
                }
        }
    }
}

// Opens a passage between two faces that lie apart but so close that the seam could hardly pass.
// They must share some extent along the seam; a gap wider than 2 * m is left alone.
void gapPassage(FaceWork* fw, const IRect& a, const IRect& b, const SeamStitchCtx* c, i32 m) {
    const i32 W = c->mapWidth, H = c->mapHeight;
    const i32 maxL = imax(a.left, b.left), minR = imin(a.right, b.right);
    const i32 maxT = imax(a.top, b.top), minB = imin(a.bottom, b.bottom);
    if (c->direction) {
        const i32 gap = maxL - minR;
        if (maxT < minB && gap >= 0 && gap <= 2 * m) {
            const i32 cc = (minR + maxL) / 2;
            // Centred on the gap and 2 * m wide, so it cuts into both faces. With edges at 100 and
            // 110 and m = 16 the centre is 105 and the passage spans 89 to 121. Two extra cells at
            // each end carry it past the shared extent.
            IRect p = {imax(0, cc - m), imax(0, maxT - 2), imin(W, cc + m), imin(H, minB + 2)};
            addPass(fw, p);
        }
    } else {
        const i32 gap = maxT - minB;
        if (maxL < minR && gap >= 0 && gap <= 2 * m) {
            const i32 cc = (minB + maxT) / 2;
            IRect p = {imax(0, maxL - 2), imax(0, cc - m), imin(W, minR + 2), imin(H, cc + m)};
            addPass(fw, p);
        }
    }
}

// Visits each pair of faces once. Trimming done for one pair stays in the entries and is seen by
// the pairs after it.
void facePassages(FaceWork* fw, const SeamStitchCtx* c, i32 prot, i32 m) {
    const i32 W = c->mapWidth, H = c->mapHeight;
    const bool dir = c->direction != 0;
    for (i32 i = 0; i < fw->n; ++i)
        for (i32 j = i + 1; j < fw->n; ++j) {
            IRect& a = fw->e[i].clip;
            IRect& b = fw->e[j].clip;
            if (!meets(a, b)) {
                gapPassage(fw, a, b, c, m);
                continue;
            }
            // When the protected face is one of the pair, the other one gives way: it loses a
            // twelfth of its full size on the side towards the protected face.
            if ((c->frameIdxA == 0 || c->frameIdxB == 0) && prot >= 0 && (i == prot || j == prot)) {
                const i32 oi = i == prot ? j : i;
                IRect& P = fw->e[prot].clip;
                IRect& O = fw->e[oi].clip;
                const IRect& OF = fw->e[oi].full;
                if (dir) {
                    const i32 g = (OF.right - OF.left) / 12;
                    // The limit stops the trimmed clip from turning inside out. It can become
                    // empty, and facePenalty then skips it.
                    if (P.left + P.right >= O.left + O.right)
                        O.right = imax(O.left, O.right - g);
                    else
                        O.left = imin(O.right, O.left + g);
                } else {
                    const i32 g = (OF.bottom - OF.top) / 12;
                    if (P.top + P.bottom >= O.top + O.bottom)
                        O.bottom = imax(O.top, O.bottom - g);
                    else
                        O.top = imin(O.bottom, O.top + g);
                }
            }
            // a and b refer to the entries just trimmed, so the pair may be apart by now and is
            // then treated as a gap.
            if (!meets(a, b)) {
                gapPassage(fw, a, b, c, m);
                continue;
            }
            IRect I = {imax(a.left, b.left), imax(a.top, b.top), imin(a.right, b.right),
                       imin(a.bottom, b.bottom)};
            if (dir) {
                I.top = imax(0, I.top - 4);
                I.bottom = imin(H, I.bottom + 4);
                // The shared area itself becomes the passage, widened to at least 2 * m about its
                // centre where the map allows it.
                if (I.right - I.left < 2 * m) {
                    const i32 cc = (I.left + I.right) / 2;
                    I.left = imax(0, cc - m);
                    I.right = imin(W, cc + m);
                }
            } else {
                I.left = imax(0, I.left - 4);
                I.right = imin(W, I.right + 4);
                if (I.bottom - I.top < 2 * m) {
                    const i32 cc = (I.top + I.bottom) / 2;
                    I.top = imax(0, cc - m);
                    I.bottom = imin(H, cc + m);
                }
            }
            addPass(fw, I);
        }
}

// Handles a face that fills the valid width almost completely, where no seam could get past, by
// freeing a strip along one side of it. It needs at least one entry, as e[0] is the default
// choice.
void corridor(FaceWork* fw, const u16* map, const SeamStitchCtx* c, i32 m) {
    const i32 W = c->mapWidth, H = c->mapHeight;
    const bool dir = c->direction != 0;
    i32 wi = 0, wv = -1;
    for (i32 i = 0; i < fw->n; ++i) {
        const IRect& f = fw->e[i].full;
        const i32 v = dir ? f.right - f.left : f.bottom - f.top;
        if (v > wv) {
            wv = v;
            wi = i;
        }
    }
    const IRect& cl = fw->e[wi].clip;
    const IRect& fu = fw->e[wi].full;
    IRect whole = {0, 0, W, H};
    const IRect vr = seamValidRect(map, static_cast<u32>(W), &whole, dir ? 0 : 1);
    const i32 m2 = 2 * m + 8;
    // These shrink to the range that is valid in every scanned line: the largest first and the
    // smallest last valid position.
    i32 firstValid = 0, lastValid = dir ? W : H;
    if (dir) {
        i32 y0 = imax(cl.top, vr.top), y1 = imin(cl.bottom, vr.bottom);
        // If the valid rectangle misses the face, the rows of the face itself are scanned.
        if (y0 >= y1) {
            y0 = cl.top;
            y1 = cl.bottom;
        }
        for (i32 y = y0; y < y1; ++y) {
            const u16* row = map + static_cast<u64>(y) * static_cast<u32>(W);
            i32 fv = -1, lv = -1;
            for (i32 x = 0; x < W; ++x)
                if (row[x] != SEAM_INVALID) {
                    if (fv < 0) fv = x;
                    lv = x;
                }
            // A row without valid cells says nothing about the range and is left out.
            if (fv < 0) continue;
            firstValid = imax(firstValid, fv);
            lastValid = imin(lastValid, lv);
        }
        // Both sides must offer less than m2 cells. The same tests ensure that the strip built
        // from lastValid or firstValid is not empty.
        if (lastValid > firstValid && cl.left - firstValid < m2 && cl.right > lastValid - m2) {
            // The strip goes on the side away from the face centre. For a valid range 0 to 199, m2
            // = 34 and a clip of 20 to 180, a full centre of 95 opens columns 165 to 179, and a
            // centre of 100 opens 20 to 33.
            if ((fu.left + fu.right) / 2 <= (firstValid + lastValid) / 2) {
                IRect p = {lastValid - m2, cl.top, cl.right, cl.bottom};
                addPass(fw, p);
            } else {
                IRect p = {cl.left, cl.top, firstValid + m2, cl.bottom};
                addPass(fw, p);
            }
        }
    } else {
        i32 x0 = imax(cl.left, vr.left), x1 = imin(cl.right, vr.right);
        if (x0 >= x1) {
            x0 = cl.left;
            x1 = cl.right;
        }
        for (i32 x = x0; x < x1; ++x) {
            i32 fv = -1, lv = -1;
            for (i32 y = 0; y < H; ++y)
                if (map[static_cast<u64>(y) * static_cast<u32>(W) + static_cast<u32>(x)] !=
                    SEAM_INVALID) {
                    if (fv < 0) fv = y;
                    lv = y;
                }
            if (fv < 0) continue;
            firstValid = imax(firstValid, fv);
            lastValid = imin(lastValid, lv);
        }
        if (lastValid > firstValid && cl.top - firstValid < m2 && cl.bottom > lastValid - m2) {
            if ((fu.top + fu.bottom) / 2 <= (firstValid + lastValid) / 2) {
                IRect p = {cl.left, lastValid - m2, cl.right, cl.bottom};
                addPass(fw, p);
            } else {
                IRect p = {cl.left, cl.top, cl.right, firstValid + m2};
                addPass(fw, p);
            }
        }
    }
}

void facePenalty(FaceWork* fw, u16* map, const SeamStitchCtx* c) {
    for (i32 i = 0; i < fw->n; ++i) {
        const FaceEntry& e = fw->e[i];
        // Trimming may have left nothing of this face.
        if (e.clip.right <= e.clip.left || e.clip.bottom <= e.clip.top) continue;
        PenaltyJob j;
        j.map = map;
        j.W = c->mapWidth;
        j.clip = e.clip;
        j.code = e.code;
        j.direction = c->direction;
        const i32 fwd = e.full.right - e.full.left, fh = e.full.bottom - e.full.top;
        j.fifthL = e.full.left + fwd / 5;
        j.fifth4L = e.full.left + (4 * fwd) / 5;
        j.fifth4T = e.full.top + (4 * fh) / 5;
        j.fifthT = e.full.top + fh / 5;
        // Each face gets the full passage list, so a passage made for one pair also cuts through
        // any other face in its way.
        j.pass = fw->pass;
        j.np = fw->np;
        j.cx = (e.full.left + e.full.right) / 2;
        j.cy = (e.full.top + e.full.bottom) / 2;
        const i32 ha = fwd / 2, hb = fh / 2;  // half axes, truncated
        const float a = static_cast<float>(ha), b = static_cast<float>(hb);
        j.a2 = a * a;
        j.b2 = b * b;
        j.a2b2 = j.a2 * j.b2;
        // The job can live on this stack because runSlices joins its threads before it returns.
        runSlices(c->core->pool, penaltyRows, &j, e.clip.top, e.clip.bottom);
    }
}

}  // namespace

// The scalar form defines the result: the absolute difference, 0 to 255, where both masks are set
// and SEAM_INVALID elsewhere. Row pointers start at column 0 and are indexed with absolute
// columns.
void seamDiffRowRef(u16* out, const u8* rowA, const BitMask* maskA, i32 xa, i32 ya, const u8* rowB,
                    const BitMask* maskB, i32 xb, i32 yb, i32 n) {
    for (i32 x = 0; x < n; ++x) {
        if (maskGetBit(maskA, static_cast<u32>(ya), static_cast<u32>(xa + x)) &&
            maskGetBit(maskB, static_cast<u32>(yb), static_cast<u32>(xb + x))) {
            const i32 d = static_cast<i32>(rowA[xa + x]) - static_cast<i32>(rowB[xb + x]);
            out[x] = static_cast<u16>(d < 0 ? -d : d);
        } else {
            out[x] = SEAM_INVALID;
        }
    }
}

void seamDiffRow(u16* out, const u8* rowA, const BitMask* maskA, i32 xa, i32 ya, const u8* rowB,
                 const BitMask* maskB, i32 xb, i32 yb, i32 n) {
    using namespace pln;
    i32 x = 0;
    for (; x + 16 <= n; x += 16) {
        // Vectors are used only if all 16 cells are set in both masks. A block crossing a mask
        // edge takes the scalar path, and the next block is tested afresh.
        if (!(maskByteSet(maskA, xa + x, ya) && maskByteSet(maskA, xa + x + 8, ya) &&
              maskByteSet(maskB, xb + x, yb) && maskByteSet(maskB, xb + x + 8, yb))) {
            seamDiffRowRef(out + x, rowA, maskA, xa + x, ya, rowB, maskB, xb + x, yb, 16);
            continue;
        }
        const V8x16 a = vLoad8x16(rowA + xa + x), b = vLoad8x16(rowB + xb + x);
        // Saturating subtraction yields 0 in the direction that would go negative, so the OR of
        // both is the absolute difference. For 10 and 30 the parts are 0 and 20.
        const V8x16 d = vOr8x16(vQSub8x16(a, b), vQSub8x16(b, a));
        vStore16x8(out + x, vWidenLow8x16(d));
        vStore16x8(out + x + 8, vWidenHigh8x16(d));
    }
    // The tail of fewer than 16 cells; for n = 37 it is the last 5.
    if (x < n) seamDiffRowRef(out + x, rowA, maskA, xa + x, ya, rowB, maskB, xb + x, yb, n - x);
}

// The differences come first, because the face steps tell usable cells by SEAM_INVALID. It returns
// 0 on every path.
int seamCostMap(u16* map, SeamStitchCtx* ctx) {
    DiffJob dj = {map, ctx};
    runSlices(ctx->core->pool, diffRows, &dj, 0, ctx->mapHeight);
    if (!ctx->faceMode) return 0;
    const i32 dim = ctx->direction ? ctx->mapWidth : ctx->mapHeight;
    // Half width of a passage: 16 from 256 cells up, less on small maps. 200 cells give (25 + 2)
    // >> 1 = 13, and it does not fall below 1.
    const i32 m = dim > 255 ? 16 : ((dim >> 3) + 2) >> 1;
    const bool anyA = ctx->faceListA && ctx->faceListA->count > 0;
    const bool anyB = ctx->faceListB && ctx->faceListB->count > 0;
    if (!anyA && !anyB) return 0;
    FaceWork* fw = static_cast<FaceWork*>(poolAlloc(ctx->core->pool, sizeof(FaceWork)));
    // Without scratch memory the map is still usable, just without any face penalty.
    if (!fw) return 0;
    memset(fw, 0, sizeof(FaceWork));
    const i32 prot = collectFaces(fw, ctx);
    if (fw->n > 0) {
        // The order matters: stretching and growing fix the rectangles, the passages are derived
        // from those, and the penalty needs the complete passage list.
        protectFirstFace(fw, ctx, prot, m);
        growFaces(fw, ctx);
        if (fw->n > 1) facePassages(fw, ctx, prot, m);
        corridor(fw, map, ctx, m);
        facePenalty(fw, map, ctx);
    }
    poolFree(ctx->core->pool, fw);
    return 0;
}
