/*
 * Checks a smoothing solver on rectangular grids from the bottom up: the builders of the grid's
 * matrix, the iterative solvers that run on it, and gridSolve, which replaces node data with the
 * solution. modelSystem builds the same matrix from coordinates and directSolve eliminates it in
 * double precision, so the expected values don't rest on the code under test. Success is coded
 * differently by layer: the builders and gridSolve answer 0, while the cgSolve functions answer 1
 * for convergence and 0 for none. Sparse rows occupy a fixed stride, diagonal first, with a
 * separate count of used slots.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "solver.h"

namespace {

// Independent model of the system: (W + lambda L) from grid coordinates.
std::vector<double> modelSystem(int w, int h, const std::vector<double>& weights, double lambda) {
    const int n = w * h;
    // Pairs of nodes that are not neighbours keep this zero. The cast makes the size a size_t
    // product, so it can't overflow int.
    std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int k = y * w + x;
            const int dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
            int degree = 0;
            for (int d = 0; d < 4; ++d) {
                const int nx = x + dx[d], ny = y + dy[d];
                // A neighbour beyond the border adds neither an entry nor a degree, so in a 3x3
                // grid a corner has degree 2 and the centre 4.
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                ++degree;
                a[k * n + ny * w + nx] = -lambda;
            }
            // Each row sums to its weight, because the degree on the diagonal cancels the -lambda
            // entries. In a 3x1 chain with lambda 1 and no weights the diagonal is 2, 3, 2.
            a[k * n + k] = (weights.empty() ? 1.0 : weights[k]) + degree * lambda;
        }
    }
    return a;
}

// Gaussian elimination with partial pivoting.
std::vector<double> directSolve(std::vector<double> a, std::vector<double> b) {
    const int n = static_cast<int>(b.size());
    for (int c = 0; c < n; ++c) {
        // Picks the largest entry left in the column to limit rounding error. There is no test for
        // a zero pivot, so the matrix must be invertible. Positive weights with a lambda of at
        // least 0 ensure that.
        int piv = c;
        for (int r = c + 1; r < n; ++r) {
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
        }
        for (int j = 0; j < n; ++j) std::swap(a[c * n + j], a[piv * n + j]);
        // The right-hand side must move with its row, or the equations would be mixed up.
        std::swap(b[c], b[piv]);
        for (int r = c + 1; r < n; ++r) {
            // The factor is taken before the inner loop, whose first step clears the very entry it
            // is computed from.
            const double f = a[r * n + c] / a[c * n + c];
            for (int j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n);
    // Runs from the last row upwards, since each row needs the unknowns to its right to be solved
    // already.
    for (int r = n - 1; r >= 0; --r) {
        double s = b[r];
        for (int j = r + 1; j < n; ++j) s -= a[r * n + j] * x[j];
        x[r] = s / a[r * n + r];
    }
    return x;
}

TEST(GridSystem, ChainAndGridRows) {
    std::vector<double> a(9);
    ASSERT_EQ(gridSystemDense(a.data(), 3, 1, nullptr, 1.0), 0);
    EXPECT_EQ(a, (std::vector<double>{2, -1, 0, -1, 3, -1, 0, -1, 2}));

    // Every shape and weighting matches the coordinate model, dense and sparse.
    struct Case {
        int w, h;
        bool weighted;
        double lambda;
    };
    const Case cases[] = {{3, 1, false, 1.0}, {1, 4, true, 2.0}, {3, 3, false, 0.5},
                          {4, 3, true, 3.0},  {2, 2, true, 1.0}, {5, 4, false, 80.0}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const int n = c.w * c.h;
        std::vector<double> wts;
        if (c.weighted) {
            // The weights run from 0.5 to 2.48, so none is zero.
            for (int i = 0; i < n; ++i) wts.push_back(0.5 + (rng() % 100) / 50.0);
        }
        const std::vector<double> model = modelSystem(c.w, c.h, wts, c.lambda);
        // The filler 99 shows whether the builder writes the zeros too, since the whole matrix is
        // compared.
        std::vector<double> dense(static_cast<size_t>(n) * n, 99.0);
        ASSERT_EQ(gridSystemDense(dense.data(), c.w, c.h, c.weighted ? wts.data() : nullptr,
                                  c.lambda),
                  0);
        EXPECT_EQ(dense, model);

        // Five slots hold the diagonal and up to four neighbours, so no row is cut short.
        const u32 stride = 5;
        std::vector<double> vals(n * stride, 99.0);
        std::vector<u32> col(n * stride, 777), cnt(n, 0);
        ASSERT_EQ(gridSystemSparse(vals.data(), c.w, c.h, col.data(), cnt.data(), stride,
                                   c.weighted ? wts.data() : nullptr, c.lambda),
                  0);
        for (int k = 0; k < n; ++k) {
            double rowSum = 0;
            for (u32 s = 0; s < cnt[k]; ++s) {
                EXPECT_EQ(vals[k * stride + s], model[k * n + col[k * stride + s]]);
                // Comparing entries can't reveal one that is missing. A dropped neighbour leaves
                // the row sum off by lambda, at least 0.5 here, and fails the sum check below.
                rowSum += vals[k * stride + s];
            }
            double modelSum = 0;
            for (int j = 0; j < n; ++j) modelSum += model[k * n + j];
            EXPECT_NEAR(rowSum, modelSum, 1e-9);
            EXPECT_EQ(col[k * stride], static_cast<u32>(k));  // diagonal first
        }
    }
}

TEST(GridSystem, NeighbourOrderAndShortStride) {
    // Inner node of a 3x3 grid: right, up, down, left.
    std::vector<float> vals(9 * 5);
    std::vector<u32> col(9 * 5), cnt(9);
    ASSERT_EQ(gridSystemSparseF(vals.data(), 3, 3, col.data(), cnt.data(), 5, nullptr, 1.0f), 0);
    EXPECT_EQ(cnt[4], 5u);
    // The row of node 4 starts at 4 * 5 = 20. It holds the node itself, then 5 to the right, 1
    // above, 7 below and 3 to the left.
    EXPECT_EQ(std::vector<u32>(col.begin() + 20, col.begin() + 25),
              (std::vector<u32>{4, 5, 1, 7, 3}));
    // Top-left corner: down, right.
    EXPECT_EQ(cnt[0], 3u);
    EXPECT_EQ(col[1], 3u);
    EXPECT_EQ(col[2], 1u);

    // Stride 3 keeps right and up, and the diagonal counts only those.
    std::vector<float> v3(9 * 3);
    std::vector<u32> c3(9 * 3), n3(9);
    ASSERT_EQ(gridSystemSparseF(v3.data(), 3, 3, c3.data(), n3.data(), 3, nullptr, 2.0f), 0);
    EXPECT_EQ(n3[4], 3u);
    // The row of node 4 starts at 4 * 3 = 12. With two neighbours kept, its diagonal is 1 + 2 * 2
    // = 5, where the full row would have 9, so a shortened row still sums to its weight.
    EXPECT_EQ(v3[12], 1.0f + 2 * 2.0f);
    EXPECT_EQ(c3[13], 5u);
    EXPECT_EQ(c3[14], 1u);
}

// A null matrix gives 4 and a stride of 0 gives 2.
TEST(GridSystem, RefusedAndDegenerateInputs) {
    EXPECT_EQ(gridSystemDense(nullptr, 3, 3, nullptr, 1.0), 4);
    u32 col[5], cnt[1];
    EXPECT_EQ(gridSystemSparse(nullptr, 1, 1, col, cnt, 5, nullptr, 1.0), 4);
    double one[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(gridSystemSparse(one, 1, 1, col, cnt, 0, nullptr, 1.0), 2);  // stride 0
    // A single node is left zeroed.
    EXPECT_EQ(gridSystemSparse(one, 1, 1, col, cnt, 5, nullptr, 1.0), 0);
    // All five slots held 9 before, so the builder clears the whole stride and stores no diagonal.
    for (double v : one) EXPECT_EQ(v, 0.0);
    // An empty grid touches nothing.
    double untouched = 5.0;
    EXPECT_EQ(gridSystemDense(&untouched, 0, 3, nullptr, 1.0), 0);
    EXPECT_EQ(untouched, 5.0);
}

// One required pointer is null at a time, so each refusal is tested alone.
TEST(CgSolve, NullInputs) {
    double a = 1, b = 1, x = 0;
    EXPECT_EQ(cgSolveDense(nullptr, nullptr, &b, &x, nullptr, 1, 0.01), 4);
    EXPECT_EQ(cgSolveDense(nullptr, &a, nullptr, &x, nullptr, 1, 0.01), 4);
    EXPECT_EQ(cgSolveDense(nullptr, &a, &b, nullptr, nullptr, 1, 0.01), 4);
    const i32 col = 0, cnt = 1;
    float bf = 1, xf = 0;
    EXPECT_EQ(cgSolveSparseF(nullptr, nullptr, &bf, &xf, nullptr, &col, &cnt, 1, 1, 0.01f), 4);
}

// The start x = 0 already solves the system, so the residual is zero from the outset. This must
// count as converged and leave x alone.
TEST(CgSolve, ZeroRightHandSideConverges) {
    std::vector<double> a(9);
    gridSystemDense(a.data(), 3, 1, nullptr, 1.0);
    std::vector<double> b(3, 0.0), x(3, 0.0);
    EXPECT_EQ(cgSolveDense(nullptr, a.data(), b.data(), x.data(), nullptr, 3, 0.01), 1);
    EXPECT_EQ(x, std::vector<double>(3, 0.0));
}

// Each row of the chain sums to 1, as in -1 + 3 - 1, so a right-hand side of ones has ones as its
// solution. This call passes a scratch buffer where most others pass null.
TEST(CgSolve, ChainSolvesToOnes) {
    std::vector<double> a(9);
    gridSystemDense(a.data(), 3, 1, nullptr, 1.0);
    std::vector<double> b(3, 1.0), x(3, 0.0), scratch(9);
    EXPECT_EQ(cgSolveDense(nullptr, a.data(), b.data(), x.data(), scratch.data(), 3, 0.01), 1);
    for (double v : x) EXPECT_NEAR(v, 1.0, 0.01);
}

TEST(CgSolve, GroupsOfFourAreSinglePrecisionAndVerdictFollowsResidual) {
    // 1 + 2^-30 rounds to 1 in single precision.
    const double e = 1.0 + std::ldexp(1.0, -30);
    // Four diagonal terms: each row's product is one group of four, in single
    // precision, so the start x = b leaves no residual at all.
    std::vector<double> a4(16, 0.0);
    for (int i = 0; i < 4; ++i) a4[i * 4 + i] = e;
    std::vector<double> b4(4, 1.0), x4(4, 1.0);
    EXPECT_EQ(cgSolveDense(nullptr, a4.data(), b4.data(), x4.data(), nullptr, 4, 1e-12), 1);
    EXPECT_EQ(x4, b4);
    // One term is a double tail: the residual is 2^-30, above the tolerance, and
    // the breakdown of p.q must not be reported as convergence.
    double a1 = e, b1 = 1.0, x1 = 1.0;
    // 2^-30 is about 9.3e-10: above 1e-12, so the answer is 0, and below 1e-6, so the next call
    // answers 1.
    EXPECT_EQ(cgSolveDense(nullptr, &a1, &b1, &x1, nullptr, 1, 1e-12), 0);
    EXPECT_EQ(cgSolveDense(nullptr, &a1, &b1, &x1, nullptr, 1, 1e-6), 1);
}

TEST(CgSolve, SparseRefusesRowsPointingOutside) {
    const float vals[2] = {1, 1};
    const i32 col[2] = {0, 2};  // 2 is outside n = 2
    const i32 cnt[2] = {1, 1};
    // A count of 3 exceeds the stride of 1, so that row would run past its slots.
    const i32 badCnt[2] = {1, 3};
    float b[2] = {1, 1}, x[2] = {0, 0};
    EXPECT_EQ(cgSolveSparseF(nullptr, vals, b, x, nullptr, col, cnt, 1, 2, 0.01f), 4);
    const i32 okCol[2] = {0, 1};
    EXPECT_EQ(cgSolveSparseF(nullptr, vals, b, x, nullptr, okCol, badCnt, 1, 2, 0.01f), 4);
    // With valid columns and counts the matrix is the identity, so x must come out equal to b.
    EXPECT_EQ(cgSolveSparseF(nullptr, vals, b, x, nullptr, okCol, cnt, 1, 2, 0.01f), 1);
    EXPECT_NEAR(x[0], 1.0f, 1e-6);
}

struct SolveCase {
    int w, h;
    int sparse;
    bool weighted;
    float lambda;
};

class GridSolveAgainstDirect : public testing::TestWithParam<SolveCase> {};

TEST_P(GridSolveAgainstDirect, AgreesWithinTolerance) {
    const SolveCase c = GetParam();
    const int n = c.w * c.h;
    // The seed comes from the shape and storage form, so a case gets the same data whichever other
    // cases run.
    std::mt19937 rng(c.w * 131 + c.h * 7 + c.sparse);
    std::uniform_real_distribution<float> val(-5.0f, 5.0f), wt(0.5f, 2.0f);
    std::vector<float> data(n), weights;
    for (float& d : data) d = val(rng);
    if (c.weighted) {
        for (int i = 0; i < n; ++i) weights.push_back(wt(rng));
    }
    std::vector<double> wd(weights.begin(), weights.end());
    std::vector<double> rhs(n);
    // The system is (W + lambda L) x = W d, so the weights scale the right-hand side as well as
    // the diagonal. Without weights W is the identity and the data is used as it is.
    for (int i = 0; i < n; ++i) rhs[i] = c.weighted ? double(data[i]) * wd[i] : data[i];
    // Must come before gridSolve, which overwrites the data it is given.
    const std::vector<double> expect = directSolve(modelSystem(c.w, c.h, wd, c.lambda), rhs);

    const float tol = 0.01f;
    ASSERT_EQ(gridSolve(nullptr, nullptr, data.data(), c.w, c.h, c.sparse, 5,
                        c.weighted ? weights.data() : nullptr, c.lambda, tol),
              0);
    // The residual bound over the smallest eigenvalue (at least the smallest weight).
    const double bound = 2.0 * tol / (c.weighted ? 0.5 : 1.0);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(data[i], expect[i], bound) << "node " << i;

    // The double builders and solvers agree as well.
    if (!c.sparse) {
        std::vector<double> a(static_cast<size_t>(n) * n), x(n, 0.0);
        gridSystemDense(a.data(), c.w, c.h, c.weighted ? wd.data() : nullptr, c.lambda);
        ASSERT_EQ(cgSolveDense(nullptr, a.data(), rhs.data(), x.data(), nullptr, n, 0.01), 1);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], expect[i], bound);
    } else {
        const int s = 5;
        std::vector<double> v(n * s), x(n, 0.0);
        std::vector<u32> col(n * s), cnt(n);
        gridSystemSparse(v.data(), c.w, c.h, col.data(), cnt.data(), s,
                         c.weighted ? wd.data() : nullptr, c.lambda);
        // The builder fills u32 arrays and the solver reads i32. The values are small and the
        // types differ only in sign, so the casts keep them.
        ASSERT_EQ(cgSolveSparse(nullptr, v.data(), rhs.data(), x.data(), nullptr,
                                reinterpret_cast<const i32*>(col.data()),
                                reinterpret_cast<const i32*>(cnt.data()), s, n, 0.01),
                  1);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], expect[i], bound);
    }
}

// The sparse cases have at least five nodes, because gridSolve refuses a grid with fewer nodes
// than the stride. The 5x1 chain sits exactly on that limit.
INSTANTIATE_TEST_SUITE_P(
    Grids, GridSolveAgainstDirect,
    testing::Values(SolveCase{5, 1, 1, false, 2.0f}, SolveCase{1, 6, 0, true, 20.0f},
                    SolveCase{3, 3, 0, false, 2.0f}, SolveCase{3, 3, 1, true, 80.0f},
                    SolveCase{8, 5, 1, false, 2.0f}, SolveCase{8, 5, 1, true, 20.0f},
                    SolveCase{12, 9, 1, true, 80.0f}, SolveCase{6, 4, 0, true, 0.5f},
                    SolveCase{16, 16, 1, false, 2.0f}));

TEST(GridSolve, EdgeResults) {
    float one = 3.5f;
    EXPECT_EQ(gridSolve(nullptr, nullptr, &one, 1, 1, 0, 5, nullptr, 2.0f, 0.01f), 0);
    EXPECT_EQ(one, 3.5f);
    // The sparse form needs at least as many nodes as the stride, even for one node.
    EXPECT_EQ(gridSolve(nullptr, nullptr, &one, 1, 1, 1, 5, nullptr, 2.0f, 0.01f), 2);
    float four[4] = {1, 2, 3, 4};
    // Four nodes are one short of the stride of 5.
    EXPECT_EQ(gridSolve(nullptr, nullptr, four, 2, 2, 1, 5, nullptr, 2.0f, 0.01f), 2);
    EXPECT_EQ(gridSolve(nullptr, nullptr, four, 0, 4, 0, 5, nullptr, 2.0f, 0.01f), 2);
    // Null data gives 2 here, whereas the builders and the cgSolve functions answer 4 for a null
    // pointer.
    EXPECT_EQ(gridSolve(nullptr, nullptr, nullptr, 2, 2, 0, 5, nullptr, 2.0f, 0.01f), 2);

    // Lambda 0 without weights is the identity: the data comes back unchanged.
    float d[6] = {1, -2, 3, -4, 5, -6};
    const std::vector<float> before(d, d + 6);
    EXPECT_EQ(gridSolve(nullptr, nullptr, d, 3, 2, 1, 5, nullptr, 0.0f, 0.01f), 0);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(d[i], before[i]);
}

// A solver that stops short of the tolerance is no failure of the smoothing:
// the answer is 0 and the data stays exactly as it was.
TEST(GridSolve, NonConvergenceAnswersZeroAndKeepsData) {
    struct Case {
        const char* name;
        int w, h, sparse;
        bool weighted;
        float tol;
        int iterationLimit;  // 0: the solver's own
    } cases[] = {
        // A tolerance no single-precision residual reaches within n iterations.
        {"sparse, tolerance out of reach", 8, 5, 1, false, 1e-30f, 0},
        {"dense, tolerance out of reach", 6, 4, 0, true, 1e-30f, 0},
#ifdef PLN_TEST_HOOKS
        // The flow fit's own settings, its iterations cut short.
        {"sparse, one iteration", 12, 9, 1, true, 0.01f, 1},
        {"dense, two iterations", 5, 5, 0, false, 0.01f, 2},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(3);
        std::vector<float> data(c.w * c.h), weights(data.size());
        for (float& v : data) v = static_cast<float>(rng() % 1000);
        // The weights lie between 0.01 and 1, small beside the lambda of 80, so the solution is
        // far from the data and an overwrite would show.
        for (float& v : weights) v = 0.01f + static_cast<float>(rng() % 100) / 100.0f;
        const std::vector<float> before = data;
#ifdef PLN_TEST_HOOKS
        // The limit outlasts the call, so it is set for each case and put back to 0 before the
        // checks. Later tests then run with the solver's own limit.
        cgTestIterationLimit(c.iterationLimit);
#endif
        const int rc = gridSolve(nullptr, nullptr, data.data(), c.w, c.h, c.sparse, 5,
                                 c.weighted ? weights.data() : nullptr, 80.0f, c.tol);
#ifdef PLN_TEST_HOOKS
        cgTestIterationLimit(0);
#endif
        EXPECT_EQ(rc, 0);
        // Compares for exact equality, so even a partly iterated result written back would fail.
        EXPECT_EQ(data, before);
    }
}

}  // namespace
