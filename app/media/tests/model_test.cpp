#include "media/CLinearModelInt64.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using base::CLinearCorrectionModel;
using base::CLinearModelInt64;

namespace {

using Model = CLinearCorrectionModel;

bool InState(const Model& m, Model::StateHandler h)
{
    return m.m_StateHandler == h;
}

// What the stream session does: a reset starts again from the point that caused it.
int Feed(Model& m, uint64_t x, int64_t y)
{
    try {
        m.AddDataPoint(x, y);
        return 0;
    } catch (const Model::CReset&) {
        m.m_StateHandler = &Model::AddFirstDataPoint;
        m.AddDataPoint(x, y);
        return 1;
    }
}

// Flat model of n points at y = level (x = 1000, 2000, ...), in the stable state.
void MakeStableFlat(Model& m, int64_t level, int n = 64)
{
    for (int i = 1; i <= n; ++i)
        m.AddDataPoint(uint64_t(i) * 1000, level + (i % 2)); // a little spread
    ASSERT_TRUE(InState(m, &Model::AddDataPointWhileStable));
}

TEST(LinearModel, ExactLineFromTheStableStateOn)
{
    Model m;
    for (uint64_t x = 1; x <= 300; ++x) {
        const int64_t y = 5 + 3 * int64_t(x);
        const bool stableBefore =
            !InState(m, &Model::AddFirstDataPoint) && !InState(m, &Model::AddDataPointWhileUnstable);
        m.AddDataPoint(x, y);
        if (stableBefore) {
            EXPECT_EQ(m.GetSlope(), 3.0L) << x;
            EXPECT_NEAR(double(m.GetVariance()), 0.0, 1e-9) << x;
            EXPECT_NEAR(double(m.Predict(x + 1000)), double(5 + 3 * int64_t(x + 1000)), 1e-9);
        }
        EXPECT_EQ(InState(m, &Model::AddDataPointWhileStable), x >= 64) << x;
    }
    EXPECT_EQ(m.m_MainModel.Sum1, 300u);
}

TEST(LinearModel, InsignificantSlopeIsReportedFlat)
{
    Model m;
    // +-1 noise over a tiny span: the fitted slope cannot be told from the noise.
    for (int i = 1; i <= 200; ++i)
        m.AddDataPoint(uint64_t(1000000 + i), 7000 + ((i * 7) % 3) - 1);
    EXPECT_EQ(m.GetSlope(), 0.0L);
    EXPECT_EQ(m.GetIntercept(), m.m_MainModel.FlatMean());
    EXPECT_EQ(m.GetVariance(), m.m_MainModel.FlatVariance());
}

TEST(LinearModel, MatchesLeastSquaresReference)
{
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> noise(-500, 500);
    Model m;
    std::vector<std::pair<uint64_t, int64_t>> pts;
    for (int i = 0; i < 500; ++i) {
        const uint64_t x = 5000000000ull + uint64_t(i) * 96000;
        const int64_t y = -123456 + int64_t(std::llround(double(x - 5000000000ull) * 50e-6)) + noise(rng);
        pts.emplace_back(x, y);
        m.AddDataPoint(x, y);
    }
    long double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const long double n = pts.size();
    for (auto& [x, y] : pts) {
        const long double dx = (long double)(x - 5000000000ull), dy = (long double)y;
        sx += dx, sy += dy, sxx += dx * dx, sxy += dx * dy;
    }
    const long double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const long double icpt = (sy - slope * sx) / n;
    EXPECT_NEAR(double(m.GetSlope()), double(slope), 1e-12);
    for (uint64_t x : {5000000000ull, 5020000000ull})
        EXPECT_NEAR(double(m.Predict(x)), double(icpt + slope * (long double)(x - 5000000000ull)), 1e-6);
}

TEST(LinearModel, CandidateFilter)
{
    // Second candidate point equal to the first, or not (an outlier of the candidate, still added).
    for (const int64_t second : {50000, 50010}) {
        Model m;
        MakeStableFlat(m, 0);
        const uint32_t mainCount = m.m_MainModel.Sum1;

        // Far from the fit: never in the main model; the first goes to an empty candidate.
        m.AddDataPoint(100000, 50000);
        EXPECT_EQ(m.m_MainModel.Sum1, mainCount);
        EXPECT_EQ(m.GetCandidate().Sum1, 1u);
        m.AddDataPoint(101000, second);
        EXPECT_EQ(m.GetCandidate().Sum1, 2u);

        // Far from both the fit and the candidate: added nowhere; the run beyond the limit of 8
        // empties the candidate.
        const int emptiedAt = second == 50000 ? 9 : 8;
        for (int i = 1; i <= emptiedAt; ++i) {
            m.AddDataPoint(102000 + uint64_t(i), i % 2 ? -90000 : 190000);
            EXPECT_EQ(m.GetCandidate().Sum1, i < emptiedAt ? 2u : 0u) << second << " " << i;
        }
        EXPECT_EQ(m.m_MainModel.Sum1, mainCount);
    }
}

TEST(LinearModel, AgreeingOutliersForceAReset)
{
    Model m;
    MakeStableFlat(m, 0);
    for (int i = 1; i <= 64; ++i)
        EXPECT_NO_THROW(m.AddDataPoint(100000 + uint64_t(i) * 1000, 20000 + (i % 3))) << i;
    EXPECT_EQ(m.GetCandidate().Sum1, 64u);
    EXPECT_THROW(m.AddDataPoint(200000, 20001), Model::CReset);
}

TEST(LinearModel, CameraDataThatCannotBeFittedResets)
{
    // All x equal: no slope, no sections; flat fit and a reset instead of a division by zero.
    Model same;
    int resets = 0;
    for (int i = 0; i < 3000; ++i)
        resets += Feed(same, 777, 1000 + (i % 5));
    EXPECT_GE(resets, 1);
    EXPECT_EQ(same.GetSlope(), 0.0L);
    EXPECT_TRUE(std::isfinite(double(same.GetIntercept())));

    // A camera time far ahead of the fit.
    Model jump;
    MakeStableFlat(jump, 0);
    EXPECT_THROW(jump.AddDataPoint(jump.m_MainModel.X0 + (1ull << 62), 0), Model::CReset);
    EXPECT_THROW(jump.AddDataPoint(UINT64_MAX, 0), Model::CReset);

    // The mature state wants time to move on.
    Model mature;
    for (int i = 1; i <= 1100; ++i)
        mature.AddDataPoint(uint64_t(i) * 96000, i % 3);
    ASSERT_TRUE(InState(mature, &Model::AddDataPointWhileMature));
    EXPECT_THROW(mature.AddDataPoint(mature.m_MainModel.X0, 0), Model::CReset);
    EXPECT_THROW(mature.AddDataPoint(1, 0), Model::CReset);
}

TEST(LinearModel, SumsStayExactUnderAddsAndRemovals)
{
    std::mt19937_64 rng(11);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::pair<uint64_t, int64_t>> pts;
        CLinearModelInt64 all, first;
        const uint64_t base = rng() >> 4;
        const int n = 2 + int(rng() % 300), cut = 1 + int(rng() % uint64_t(n - 1));
        for (int i = 0; i < n; ++i) {
            const uint64_t x = base + (rng() % (1ull << 36));
            const int64_t y = int64_t(rng() % (1ull << 38)) - (1ll << 37);
            pts.emplace_back(x, y);
            if (i == 0) {
                all.SetSinglePoint(x, y);
                first.SetSinglePoint(x, y);
                continue;
            }
            ASSERT_TRUE(all.AddDataPoint(x, y));
            if (i < cut) {
                ASSERT_TRUE(first.AddDataPoint(x, y));
            }
        }
        ASSERT_TRUE(all.SubStartData(first));
        ASSERT_EQ(all.Sum1, uint32_t(n - cut));

        __int128 sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
        for (int i = cut; i < n; ++i) {
            const __int128 dx = (__int128)pts[size_t(i)].first - all.X0,
                           dy = (__int128)pts[size_t(i)].second - all.Y0;
            sx += dx, sy += dy, sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
        }
        EXPECT_TRUE(sx == all.SumX && sy == all.SumY) << round;
        EXPECT_TRUE(sxx == all.SumXX.Signed() && sxy == all.SumXY.Signed() && syy == all.SumYY.Signed())
            << round;
        const int64_t half = int64_t(all.Sum1 / 2), upper = int64_t((all.Sum1 + 1) / 2);
        EXPECT_TRUE(-half <= all.SumX && all.SumX < upper) << round;
        EXPECT_TRUE(-half <= all.SumY && all.SumY < upper) << round;
    }
    // A removal that would empty the model is refused.
    CLinearModelInt64 one;
    one.SetSinglePoint(1, 1);
    EXPECT_FALSE(one.SubStartData(one));
}

TEST(LinearModel, MatureStateCutsOldSectionsAndKeepsTracking)
{
    // Short sections, so that the ring fills within a few thousand points.
    Model m(50);
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int> noise(-960, 960); // +-1 ms in 960 kHz ticks
    const long double slope = -50e-6;                    // the camera runs 50 ppm fast
    int resets = 0;
    std::vector<std::pair<uint64_t, int64_t>> pts;
    for (int i = 0; i < 5000; ++i) {
        const uint64_t x = 1000000000ull + uint64_t(i) * 96000;
        pts.emplace_back(x, int64_t(std::llround(slope * (long double)(i * 96000)) + noise(rng)));
        resets += Feed(m, pts.back().first, pts.back().second);
    }
    EXPECT_EQ(resets, 0);
    ASSERT_TRUE(InState(m, &Model::AddDataPointWhileMature));
    EXPECT_EQ(m.GetSectionLength(), 50u);
    EXPECT_EQ(m.m_CompleteSectionCount, Model::s_SectionCount - 1);
    // 15 complete sections plus the current one.
    EXPECT_LE(m.m_MainModel.Sum1, 16u * 50u);
    // The fit is exactly that of the points kept, the newest Sum1 ones.
    long double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const long double n = m.m_MainModel.Sum1;
    for (size_t i = pts.size() - m.m_MainModel.Sum1; i < pts.size(); ++i) {
        const long double dx = (long double)(pts[i].first - 1000000000ull), dy = (long double)pts[i].second;
        sx += dx, sy += dy, sxx += dx * dx, sxy += dx * dy;
    }
    EXPECT_NEAR(double(m.GetSlope()), double((n * sxy - sx * sy) / (n * sxx - sx * sx)), 1e-13);
    EXPECT_NEAR(double(m.GetSlope()), double(slope), 5e-6);
}

} // namespace
