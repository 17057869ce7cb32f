/*
 * Keeps matched frame pairs as a graph and refits a frame's rotation from the matches on its
 * edges. Nodes go in first, since a pair is accepted only when both of its frames are found. The
 * pair record owns the two copied match lists, and the edges at both nodes merely point to them,
 * so edges must go before the lists are freed. A refit turns the neighbours' points into rays by
 * their reference rotations and fits the frame's own rays to them. A separate check compares a
 * measured relative rotation with the sensor rotations and does not touch the graph.
 */
#include "stitch/core/match_graph.h"

#include <cmath>
#include <cstring>

#include "geom.h"
#include "stitch/core/sweep.h"
#include "stitch/register/rotation_fit.h"

namespace {

i32 findNode(const MatchGraphRec* g, i32 frame) {
    if (!g || !g->frames) return -1;
    const MatchGraphFrames* t = g->frames;
    // Frames added in order from 0 sit at their own index. After a removal they may not: with
    // frame 1 gone, frame 2 sits at index 1 and the search below finds it.
    if (frame >= 0 && frame < t->count && t->nodes[frame]->frame == frame) return frame;
    for (i32 k = 0; k < t->count; ++k)
        if (t->nodes[k]->frame == frame) return k;
    return -1;
}

PairMatchList* copyList(LockedPool* pool, const PairMatchList* src) {
    PairMatchList* c = static_cast<PairMatchList*>(poolAlloc(pool, sizeof(PairMatchList)));
    if (!c) return nullptr;
    // A missing source gives an empty list, not a failure, so null from here means only that
    // memory ran out.
    if (src) {
        std::memcpy(c, src, sizeof(PairMatchList));
        if (c->count < 0) c->count = 0;
        if (c->count > PAIR_MATCH_MAX) c->count = PAIR_MATCH_MAX;
    } else {
        std::memset(c, 0, sizeof(PairMatchList));
    }
    return c;
}

// Edges are recognised by the address of their main list. The remaining ones close up in their old
// order.
void removeEdges(MatchGraphNode* n, const PairMatchList* main) {
    i32 w = 0;
    for (i32 k = 0; k < n->edgeCount; ++k)
        if (n->edges[k].main != main) n->edges[w++] = n->edges[k];
    n->edgeCount = w;
}

int fitFrame(MatchGraphRec* g, i32 frame, Mat3* out, bool store) {
    const i32 idx = findNode(g, frame);
    if (idx < 0 || !out) return 0;
    MatchGraphNode* node = g->frames->nodes[idx];
    if (node->edgeCount == 0) return 0;
    i64 total = 0;
    for (i32 e = 0; e < node->edgeCount; ++e) total += node->edges[e].main->count;
    if (total == 0) return 0;
    const u64 n = static_cast<u64>(total);
    // Each match takes six doubles, the other frame's ray and then this frame's. The pointer table
    // holds n pointers to the first kind, followed by n to the second.
    double* store6 = static_cast<double*>(poolAlloc(g->pool, n * 6 * sizeof(double)));
    double** ptrs = static_cast<double**>(poolAlloc(g->pool, n * 2 * sizeof(double*)));
    int result = 0;
    if (store6 && ptrs) {
        i64 k = 0;
        const double cx = (node->width - 1) / 2.0, cy = (node->height - 1) / 2.0;
        for (i32 e = 0; e < node->edgeCount; ++e) {
            const MatchGraphEdge& ed = node->edges[e];
            // A skipped edge leaves k below n. The second half of the table still starts at n,
            // which is why the fit gets ptrs + n and not ptrs + k.
            if (ed.other < 0 || ed.other >= g->frames->count) continue;
            const MatchGraphNode* o = g->frames->nodes[ed.other];
            const double ocx = (o->width - 1) / 2.0, ocy = (o->height - 1) / 2.0;
            for (i32 m = 0; m < ed.main->count; ++m, ++k) {
                const PairMatch& p = ed.main->entries[m];
                const i32 ox = ed.side == 1 ? p.xB : p.xA, oy = ed.side == 1 ? p.yB : p.yA;
                const i32 tx = ed.side == 1 ? p.xA : p.xB, ty = ed.side == 1 ? p.yA : p.yB;
                // Match points are at quarter scale: in a frame 640 wide, x = 100 becomes 400 -
                // 319.5 = 80.5 from the centre. The camera looks along negative z.
                double v[3] = {ox * 4.0 - ocx, oy * 4.0 - ocy, -o->focal};
                vec3Normalize(v);
                double* A = store6 + 6 * k;
                double* B = A + 3;
                // Only the other frame's ray is rotated. The fit therefore yields this frame's
                // full rotation, not one relative to a neighbour.
                mat3MulVec(A, &o->refRot, v);
                B[0] = tx * 4.0 - cx;
                B[1] = ty * 4.0 - cy;
                B[2] = -node->focal;
                vec3Normalize(B);
                ptrs[k] = A;
                ptrs[n + static_cast<u64>(k)] = B;
            }
        }
        Mat3 R;
        if (k > 0 && rotFitRobust(&R, static_cast<i32>(k), ptrs, ptrs + n, g->pool)) {
            *out = R;
            if (store)
                node->refRot = R;
            else
                node->checkRot = R;
            result = 1;
        }
    }
    poolFree(g->pool, ptrs);
    poolFree(g->pool, store6);
    return result;
}

}  // namespace

MatchGraphRec* matchGraphCreate(LockedPool* pool) {
    MatchGraphRec* g = static_cast<MatchGraphRec*>(poolAlloc(pool, sizeof(MatchGraphRec)));
    MatchGraphPairs* p = static_cast<MatchGraphPairs*>(poolAlloc(pool, sizeof(MatchGraphPairs)));
    MatchGraphFrames* f = static_cast<MatchGraphFrames*>(poolAlloc(pool, sizeof(MatchGraphFrames)));
    // All three blocks are needed, so if one is missing the others are given back.
    if (!g || !p || !f) {
        poolFree(pool, f);
        poolFree(pool, p);
        poolFree(pool, g);
        return nullptr;
    }
    std::memset(p, 0, sizeof(*p));
    std::memset(f, 0, sizeof(*f));
    p->pool = f->pool = pool;
    g->pairs = p;
    g->frames = f;
    g->pool = pool;
    return g;
}

void matchGraphDestroy(MatchGraphRec** graph) {
    if (!graph || !*graph) return;
    MatchGraphRec* g = *graph;
    for (i32 k = 0; k < g->pairs->count; ++k) {
        // The lists are freed through the pairs alone. The edges share them, and freeing them
        // there too would release them twice.
        poolFree(g->pool, g->pairs->rec[k].main);
        poolFree(g->pool, g->pairs->rec[k].second);
    }
    for (i32 k = 0; k < g->frames->count; ++k) poolFree(g->pool, g->frames->nodes[k]);
    LockedPool* pool = g->pool;
    poolFree(pool, g->pairs);
    poolFree(pool, g->frames);
    poolFree(pool, g);
    *graph = nullptr;
}

int matchGraphAddNode(MatchGraphRec* g, const PlaneImage* image, i32 target, i32 frame,
                      const Mat3* rotFit, const Mat3* initRot, i32 width, i32 height,
                      double focal) {
    if (!g || !rotFit || !initRot) return 4;
    if (g->frames->count >= MATCH_GRAPH_NODES) return 1;
    MatchGraphNode* n = static_cast<MatchGraphNode*>(poolAlloc(g->pool, sizeof(MatchGraphNode)));
    if (!n) return 4;
    std::memset(n, 0, sizeof(*n));
    // Only the pointer is kept, and destroying the graph does not free the image.
    n->image = image;
    n->target = target;
    n->kind = 2;
    n->frame = frame;
    n->refRot = *rotFit;
    n->checkRot = *rotFit;
    n->initRot = *initRot;
    n->width = width;
    n->height = height;
    n->focal = focal;
    g->frames->nodes[g->frames->count++] = n;
    return 0;
}

void matchGraphAddPair(MatchGraphRec* g, i32 a, i32 b, i32 type, const Mat3* R,
                       const double* residual, const PairMatchList* list1,
                       const PairMatchList* list2) {
    const i32 na = findNode(g, a), nb = findNode(g, b);
    if (na < 0 || nb < 0 || !R || g->pairs->count >= MATCH_GRAPH_PAIRS) return;
    PairMatchList* c1 = copyList(g->pool, list1);
    PairMatchList* c2 = c1 ? copyList(g->pool, list2) : nullptr;
    if (!c1 || !c2) {
        poolFree(g->pool, c1);
        return;
    }
    // The pair is recorded even when its list is empty, but it then gets no edges and plays no
    // part in a fit.
    g->pairs->rec[g->pairs->count++] = {c1, type, a, b, na, nb, c2};
    if (c1->count < 1) return;
    const double res = residual ? *residual : 0.0;
    MatchGraphNode* A = g->frames->nodes[na];
    MatchGraphNode* B = g->frames->nodes[nb];
    // A node with 10 edges takes no more. The pair and the edge at the other node can still be
    // added.
    if (A->edgeCount < MATCH_GRAPH_EDGES) A->edges[A->edgeCount++] = {c1, c2, type, 1, nb, *R, res};
    Mat3 Rt;
    mat3Transpose(&Rt, R);
    if (B->edgeCount < MATCH_GRAPH_EDGES) B->edges[B->edgeCount++] = {c1, c2, type, 2, na, Rt, res};
}

void matchGraphRemovePairs(MatchGraphRec* g, i32 frame) {
    if (!g) return;
    MatchGraphPairs* t = g->pairs;
    // Running backwards lets the later records move down without one being passed over.
    for (i32 k = t->count - 1; k >= 0; --k) {
        MatchGraphPair& p = t->rec[k];
        if (p.a != frame && p.b != frame) continue;
        const i32 na = findNode(g, p.a), nb = findNode(g, p.b);
        // The edges go before the lists are freed, or a later fit would read released memory. The
        // frame's node must therefore still be present.
        if (na >= 0) removeEdges(g->frames->nodes[na], p.main);
        if (nb >= 0) removeEdges(g->frames->nodes[nb], p.main);
        poolFree(g->pool, p.main);
        poolFree(g->pool, p.second);
        for (i32 q = k + 1; q < t->count; ++q) t->rec[q - 1] = t->rec[q];
        --t->count;
    }
}

// Leaves pairs and edges alone, so matchGraphRemovePairs has to be called for the frame first.
void matchGraphRemoveFrame(MatchGraphRec* g, i32 frame) {
    const i32 idx = findNode(g, frame);
    if (idx < 0) return;
    MatchGraphFrames* t = g->frames;
    poolFree(g->pool, t->nodes[idx]);
    for (i32 q = idx + 1; q < t->count; ++q) t->nodes[q - 1] = t->nodes[q];
    --t->count;
}

// Replaces the reference rotation, so later fits of neighbouring frames build on the new value.
int matchGraphFitFrameStore(MatchGraphRec* g, i32 frame, Mat3* out) {
    return fitFrame(g, frame, out, true);
}

// Leaves the reference rotation alone, so a trial fit does not influence its neighbours.
int matchGraphFitFrame(MatchGraphRec* g, i32 frame, Mat3* out) {
    return fitFrame(g, frame, out, false);
}

namespace {

// Sine of the sweep axis's tilt across the sweep: 0 for the identity, about 0.17 for a 10 degree
// roll. Dividing by the column length removes any scale in the matrix.
double colElem(const Mat3& m, u64 vertical) {
    const int k = vertical ? 1 : 0;
    const double len = std::sqrt(m.m[k] * m.m[k] + m.m[3 + k] * m.m[3 + k] +
                                 m.m[6 + k] * m.m[6 + k]);
    return (vertical ? m.m[1] : m.m[3]) / len;
}

}  // namespace

int pairConsistent(const SweepCore* core, const Mat3* R, i32 j, i32 i) {
    if (!core || !R || !core->frames || i < 0 || j < 0 || i >= SWEEP_SLOTS || j >= SWEEP_SLOTS)
        return 0;
    const PlaneImage* img = core->frameImages[i];
    if (!img) return 0;
    Mat3 Rinv;
    if (mat3Inverse(&Rinv, R) != 0) return 0;
    const Mat3& Ii = core->frames[i].initRot;
    const Mat3& Ij = core->frames[j].initRot;
    // Sensor rotation of i times the inverse of R predicts the rotation of j. If R equals Ij
    // transposed times Ii, M comes out as Ij and both differences below are zero.
    const Mat3 M = mat3Mul(&Ii, &Rinv);
    const double v[3] = {0, 0, -core->focal};
    double a[3], b[3];
    mat3MulVec(a, &M, v);
    mat3MulVec(b, &Ij, v);
    if (core->vertical) {
        const i32 fifth = img->width / 5;  // truncated, as the rule has it across
        if (std::fabs(b[0] - a[0]) > static_cast<double>(fifth)) return 0;
    } else if (std::fabs(b[1] - a[1]) > img->height / 5.0) {
        return 0;
    }
    // The limit is the sine of 15 degrees, applied to the difference of the two sines.
    if (std::fabs(colElem(Ij, core->vertical) - colElem(M, core->vertical)) > 0.25881904078887363)
        return 0;
    if (core->frameWork) {
        const i32 d = core->frameWork[i].ring - core->grid.sideRings;
        // Checked only when frame i lies in a ring directly beside the middle one. The limit there
        // is just under 0.5, a tilt of about 30 degrees.
        if (d == 1 || d == -1) {
            const Mat3 M2 = mat3Mul(&Ii, R);
            return std::fabs(colElem(M2, core->vertical)) < 0.49999999226497954 ? 1 : 0;
        }
    }
    return 1;
}
