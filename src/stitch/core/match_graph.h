// Graph of registered frame pairs: copies of their match lists, per frame the
// adjacent pairs with their relative rotations, and rotation refits from them.
#pragma once

#include "lockpool.h"
#include "pln_types.h"
#include "stitch/register/matchlist.h"

enum { MATCH_GRAPH_PAIRS = 800, MATCH_GRAPH_NODES = 100, MATCH_GRAPH_EDGES = 10 };

struct MatchGraphEdge {
    PairMatchList* main;
    PairMatchList* second;
    i32 type;
    i32 side;   // 1: this node is frame a of the pair, 2: frame b
    i32 other;  // node index of the other frame
    Mat3 rel;   // R for side 1, its transpose for side 2
    double residual;
};

struct MatchGraphNode {
    const PlaneImage* image;
    MatchGraphEdge edges[MATCH_GRAPH_EDGES];
    i32 edgeCount;
    i32 target;
    i32 kind;  // 2
    i32 frame;
    Mat3 refRot;
    Mat3 checkRot;
    Mat3 initRot;
    i32 width;
    i32 height;
    double focal;
};

struct MatchGraphPair {
    PairMatchList* main;
    i32 type;
    i32 a;
    i32 b;
    i32 nodeA;
    i32 nodeB;
    PairMatchList* second;
};

struct MatchGraphPairs {
    MatchGraphPair rec[MATCH_GRAPH_PAIRS];
    i32 count;
    LockedPool* pool;
};

struct MatchGraphFrames {
    MatchGraphNode* nodes[MATCH_GRAPH_NODES];
    i32 count;
    LockedPool* pool;
};

struct MatchGraphRec {
    MatchGraphPairs* pairs;
    MatchGraphFrames* frames;
    LockedPool* pool;
};

MatchGraphRec* matchGraphCreate(LockedPool* pool);
void matchGraphDestroy(MatchGraphRec** graph);
// Appends a node while fewer than 100 are held; 0, 4 no memory, 1 full.
int matchGraphAddNode(MatchGraphRec* g, const PlaneImage* image, i32 target, i32 frame,
                      const Mat3* rotFit, const Mat3* initRot, i32 width, i32 height, double focal);
void matchGraphAddPair(MatchGraphRec* g, i32 a, i32 b, i32 type, const Mat3* R,
                       const double* residual, const PairMatchList* list1,
                       const PairMatchList* list2);
void matchGraphRemovePairs(MatchGraphRec* g, i32 frame);
void matchGraphRemoveFrame(MatchGraphRec* g, i32 frame);
// Rotation of the frame fitted to its pairs' matches (level 2 points); into
// the reference rotation (Store) or the check rotation. 1 fitted, 0 failure.
int matchGraphFitFrameStore(MatchGraphRec* g, i32 frame, Mat3* out);
int matchGraphFitFrame(MatchGraphRec* g, i32 frame, Mat3* out);

struct SweepCore;
// Whether a measured relative rotation R of frames j and i agrees with their
// sensor rotations: centre within a fifth of the frame across the sweep,
// sweep direction within 15 degrees, and not tipping over beside the middle
// ring. 1 consistent, 0 not.
int pairConsistent(const SweepCore* core, const Mat3* R, i32 j, i32 i);
