/*
 * Fits a line to a stream of integer points by keeping exact sums about an origin that follows the
 * rounded mean. CLinearCorrectionModel passes each point to the handler of its current state,
 * which moves from first point to unstable, stable and mature. A point is judged against the fit
 * made before it, then added to the main model, and the fit is redone because the origin may have
 * moved. Outliers also feed a candidate model, which can replace the main one early on and forces
 * a reset later. In the mature state a ring of sections records which points can be subtracted
 * again. Failures leave by exception, after which the caller must start over with
 * AddFirstDataPoint.
 */
#include "media/CLinearModelInt64.h"

#include "base/FmtTxt.h"
#include "base/utils_CWLogManager.h"

#include <algorithm>
#include <cmath>

namespace base {

namespace {

using U128 = unsigned __int128;
using S128 = __int128;

constexpr long double kTwo64 = 18446744073709551616.0L;

// Exact for the unsigned range: high word times 2^64 plus low word.
long double ToLd(U128 v)
{
    return static_cast<long double>(static_cast<uint64_t>(v >> 64)) * kTwo64 +
           static_cast<long double>(static_cast<uint64_t>(v));
}

// From the absolute value, the sign applied afterwards.
long double ToLdSigned(S128 v)
{
    // Negating in unsigned arithmetic also works for the smallest signed value, whose positive
    // counterpart does not fit in S128.
    return v < 0 ? -ToLd(U128(0) - static_cast<U128>(v)) : ToLd(static_cast<U128>(v));
}

// Rounds toward minus infinity; d > 0.
S128 FloorDiv(S128 a, S128 d)
{
    // Division truncates toward zero, so a negative quotient with a remainder is one too high: -7
    // / 2 gives -3 with remainder -1, and the floor is -4.
    S128 q = a / d;
    if ((a % d) != 0 && a < 0)
        --q;
    return q;
}

S128 Abs(S128 v)
{
    return v < 0 ? -v : v;
}

// Sums are kept modulo 2^128: the identities below are exact, and the results fit whenever the
// inputs do, so wrapping intermediate steps cannot change them.
U128 W(S128 v)
{
    return static_cast<U128>(v);
}

// Second moments modulo 2^128. xy can be negative and is then held in two's complement.
struct Sums
{
    U128 xx, xy, yy;
};

// Re-expresses the sums about an origin moved by (sx, sy), given the first sums tx, ty of n points.
void Recentre(Sums& s, S128 tx, S128 ty, S128 sx, S128 sy, S128 n)
{
    // Expands the sum of (x - sx)^2. Offsets 0 and 4 have n = 2, xx = 16 and tx = 4; moved by sx =
    // 2 this gives 16 - 16 + 8 = 8, the squares of -2 and 2. tx and ty must be the first sums from
    // before the move.
    s.xx = s.xx - W(2 * sx * tx) + W(n * sx * sx);
    s.xy = s.xy - W(sx * ty) - W(sy * tx) + W(n * sx * sy);
    s.yy = s.yy - W(2 * sy * ty) + W(n * sy * sy);
}

// Moves the origin to the rounded mean and writes the sums about it. n must be above zero.
void Store(CLinearModelInt64& m, const Sums& s, S128 tx, S128 ty, S128 n)
{
    // Rounds the mean to the nearest integer, so the remaining first sum is at most n / 2 in size
    // and fits int32_t for every 32-bit n. With n = 3 and tx = -5, floor(-4 / 3) is -2 and the
    // remainder is -5 + 6 = 1; truncation would leave -2.
    const S128 sx = FloorDiv(tx + n / 2, n);
    const S128 sy = FloorDiv(ty + n / 2, n);
    Sums moved = s;
    Recentre(moved, tx, ty, sx, sy, n);
    m.X0 = static_cast<uint64_t>(static_cast<S128>(m.X0) + sx);
    m.Y0 = static_cast<int64_t>(static_cast<S128>(m.Y0) + sy);
    m.SumX = static_cast<int32_t>(tx - sx * n);
    m.SumY = static_cast<int32_t>(ty - sy * n);
    m.Sum1 = static_cast<uint32_t>(n);
    m.SumXX.X[0] = static_cast<uint64_t>(moved.xx);
    m.SumXX.X[1] = static_cast<uint64_t>(moved.xx >> 64);
    m.SumXY.X[0] = static_cast<uint64_t>(moved.xy);
    m.SumXY.X[1] = static_cast<uint64_t>(moved.xy >> 64);
    m.SumYY.X[0] = static_cast<uint64_t>(moved.yy);
    m.SumYY.X[1] = static_cast<uint64_t>(moved.yy >> 64);
}

} // namespace

SInt128 SInt128::FromSigned(__int128 v)
{
    SInt128 r;
    r.X[0] = static_cast<uint64_t>(static_cast<U128>(v));
    r.X[1] = static_cast<uint64_t>(static_cast<U128>(v) >> 64);
    return r;
}

unsigned __int128 SInt128::Unsigned() const
{
    // The high word is widened before the shift, as shifting a 64-bit value by 64 is undefined.
    return (static_cast<U128>(X[1]) << 64) | X[0];
}

__int128 SInt128::Signed() const
{
    return static_cast<S128>(Unsigned());
}

// ---- CLinearModelInt64 ----

void CLinearModelInt64::SetSinglePoint(uint64_t x, int64_t y)
{
    *this = CLinearModelInt64{};
    // With the point itself as origin, every sum stays zero.
    X0 = x;
    Y0 = y;
    Sum1 = 1;
}

bool CLinearModelInt64::AddDataPoint(uint64_t x, int64_t y)
{
    // Taken in 128 bits, since the difference of two 64-bit values may not fit in 64.
    const S128 dx = static_cast<S128>(x) - static_cast<S128>(X0);
    const S128 dy = static_cast<S128>(y) - static_cast<S128>(Y0);
    // The distance limit keeps each added square at or below 2^80, and the check on Sum1 keeps n +
    // 1 within 32 bits. Both come before any change to the model.
    if (Abs(dx) > kMaxDistance || Abs(dy) > kMaxDistance || Sum1 == UINT32_MAX)
        return false;
    Sums s{SumXX.Unsigned() + W(dx * dx), SumXY.Unsigned() + W(dx * dy), SumYY.Unsigned() + W(dy * dy)};
    Store(*this, s, SumX + dx, SumY + dy, S128(Sum1) + 1);
    return true;
}

bool CLinearModelInt64::SubStartData(const CLinearModelInt64& section)
{
    // At least one point must remain, because Store divides by the new count. That the section's
    // points are really part of this model is the caller's duty and is not checked.
    if (Sum1 <= section.Sum1)
        return false;
    const S128 ex = static_cast<S128>(section.X0) - static_cast<S128>(X0);
    const S128 ey = static_cast<S128>(section.Y0) - static_cast<S128>(Y0);
    if (Abs(ex) > 2 * kMaxDistance || Abs(ey) > 2 * kMaxDistance)
        return false;
    const S128 ns = section.Sum1;
    // The section's sums about this model's origin.
    const U128 sxx = section.SumXX.Unsigned() + W(2 * ex * section.SumX) + W(ns * ex * ex);
    // The reverse of Recentre: seen from this model's origin, each point of the section lies
    // farther by (ex, ey), so the cross terms are added.
    const U128 sxy = section.SumXY.Unsigned() + W(ex * section.SumY) + W(ey * section.SumX) + W(ns * ex * ey);
    const U128 syy = section.SumYY.Unsigned() + W(2 * ey * section.SumY) + W(ns * ey * ey);
    const S128 tx = S128(SumX) - (section.SumX + ns * ex);
    const S128 ty = S128(SumY) - (section.SumY + ns * ey);
    Sums s{SumXX.Unsigned() - sxx, SumXY.Unsigned() - sxy, SumYY.Unsigned() - syy};
    Store(*this, s, tx, ty, S128(Sum1) - ns);
    return true;
}

long double CLinearModelInt64::FlatMean() const
{
    // Relative to Y0, so Y0 has to be added to get a y value.
    return Sum1 ? static_cast<long double>(SumY) / Sum1 : 0.0L;
}

long double CLinearModelInt64::FlatVariance() const
{
    if (!Sum1)
        return 0.0L;
    const long double mean = FlatMean();
    // Mean square minus squared mean, divided by n: offsets -1 and 1 give 2 / 2 - 0 = 1.
    return ToLd(SumYY.Unsigned()) / Sum1 - mean * mean;
}

// ---- CLinearCorrectionModel ----

CLinearCorrectionModel::CLinearCorrectionModel(uint32_t maxSectionLength, uint32_t stableCount,
                                               uint32_t matureCount, uint32_t outlierLimit,
                                               long double maxSquaredDeviation)
    : m_MaxSectionLength(maxSectionLength), m_StableCount(stableCount), m_MatureCount(matureCount),
      m_OutlierLimit(outlierLimit), m_MaxSquaredDeviation(maxSquaredDeviation)
{
}

// Throws without restoring anything, so the model may be half updated. Statements after a call to
// it are not reached.
void CLinearCorrectionModel::Reset()
{
    throw CReset();
}

long double CLinearCorrectionModel::Predict(uint64_t x) const
{
    // m_Slope and m_Intercept refer to the main model's current origin, so each change to that
    // model must be followed by a new fit before this result is valid. An x before the origin
    // gives a negative dx.
    const long double dx = static_cast<long double>(static_cast<S128>(x) - static_cast<S128>(m_MainModel.X0));
    return static_cast<long double>(m_MainModel.Y0) + m_Intercept + m_Slope * dx;
}

void CLinearCorrectionModel::EmptyCandidate()
{
    // m_OutlierRun is left as it is; AddToCandidate clears it when it starts the next candidate.
    m_CandidateModel = CLinearModelInt64{};
}

// Collects outliers that agree with one another, judged by the candidate's mean y without a slope.
// Points that disagree too often make it drop the candidate.
void CLinearCorrectionModel::AddToCandidate(uint64_t x, int64_t y)
{
    CLinearModelInt64& c = m_CandidateModel;
    if (c.Sum1 == 0) {
        c.SetSinglePoint(x, y);
        m_OutlierRun = 0;
        return;
    }
    const long double dev = static_cast<long double>(static_cast<S128>(y) - c.Y0) - c.FlatMean();
    const long double dev2 = dev * dev;
    // Too far even for the candidate: the point is counted but not stored. With the default limit
    // of 8, the ninth one empties the candidate, and the next outlier starts a new one.
    if (dev2 > m_MaxSquaredDeviation) {
        if (++m_OutlierRun > m_OutlierLimit)
            EmptyCandidate();
        return;
    }
    const long double v = c.FlatVariance();
    // 16 * v is four standard deviations squared. With v = 4, a deviation of 9 (81 > 64) counts as
    // a miss but is still added while within the limit, 5 leaves the count alone, and 1 clears it.
    if (dev2 > 16 * v) {
        if (++m_OutlierRun > m_OutlierLimit) {
            EmptyCandidate();
            return;
        }
    } else if (dev2 < v) {
        m_OutlierRun = 0;
    }
    if (!c.AddDataPoint(x, y))
        Reset();
}

void CLinearCorrectionModel::AddToMain(uint64_t x, int64_t y)
{
    if (!m_MainModel.AddDataPoint(x, y))
        Reset();
}

// Horizontal line through the mean, for when no slope can be trusted or fitted.
void CLinearCorrectionModel::UseFlatFit()
{
    m_Slope = 0;
    m_Intercept = m_MainModel.FlatMean();
    m_Variance = m_MainModel.FlatVariance();
}

void CLinearCorrectionModel::UpdateFit(uint64_t x)
{
    const CLinearModelInt64& m = m_MainModel;
    const S128 n = m.Sum1;
    // Least squares with exact integers: the two products can be nearly equal, and subtracting
    // them in floating point would lose digits. Offsets (-1, -2) and (1, 2) give d = 2 * 2 - 0 = 4
    // and num = 2 * 4 - 0 = 8, so the slope is 2.
    const S128 d = static_cast<S128>(W(n) * m.SumXX.Unsigned() - W(S128(m.SumX) * m.SumX));
    // All x equal: no slope can be fitted.
    if (d <= 0) {
        UseFlatFit();
        return;
    }
    const S128 num = static_cast<S128>(W(n) * m.SumXY.Unsigned() - W(S128(m.SumX) * m.SumY));
    const long double dl = ToLdSigned(d);
    const long double sumXY = ToLdSigned(m.SumXY.Signed());
    m_Slope = ToLdSigned(num) / dl;
    m_Intercept = (ToLd(m.SumXX.Unsigned()) * m.SumY - static_cast<long double>(m.SumX) * sumXY) / dl;
    m_Variance = (ToLd(m.SumYY.Unsigned()) - m_Intercept * m.SumY - m_Slope * sumXY) / m.Sum1;
    const long double span =
        2 * m_Slope * static_cast<long double>(static_cast<S128>(x) - static_cast<S128>(m.X0));
    // A line that rises by less than one standard deviation, or by less than 1, over twice the
    // distance from origin to x is taken as flat. Slope 0.001 at distance 400 gives 0.8, and 0.64
    // < 1.
    if (span * span < std::max(m_Variance, 1.0L))
        UseFlatFit();
}

void CLinearCorrectionModel::AddFirstDataPoint(uint64_t x, int64_t y)
{
    m_CurrentSectionIndex = 0;
    m_CompleteSectionCount = 0;
    m_SectionLength = 0;
    m_Slope = 0;
    m_Intercept = 0;
    // Sixteen times this is four times the hard limit, so for the second point the hard limit
    // alone decides what is an outlier.
    m_Variance = 0.25L * m_MaxSquaredDeviation;
    m_MainModel.SetSinglePoint(x, y);
    m_Sections[0].SetSinglePoint(x, y);
    EmptyCandidate();
    m_OutlierRun = 0;
    m_StateHandler = &CLinearCorrectionModel::AddDataPointWhileUnstable;
}

void CLinearCorrectionModel::AddDataPointWhileUnstable(uint64_t x, int64_t y)
{
    const long double dev = static_cast<long double>(static_cast<S128>(y) - m_MainModel.Y0) - m_Intercept;
    const long double dev2 = dev * dev;
    const auto candidateTakesOver = [this] {
        // The candidate must hold strictly more points than the main model. After the swap the
        // former main model is the candidate and can win back.
        if (m_CandidateModel.Sum1 <= m_MainModel.Sum1)
            return false;
        std::swap(m_MainModel, m_CandidateModel);
        UseFlatFit();
        return true;
    };
    if (dev2 > m_MaxSquaredDeviation) {
        AddToCandidate(x, y);
        candidateTakesOver();
        return;
    }
    if (dev2 > 16 * m_Variance) {
        AddToCandidate(x, y);
        // After a takeover the point is already in the new main model; going on would count it
        // twice.
        if (candidateTakesOver())
            return;
    } else if (dev2 < m_Variance) {
        EmptyCandidate();
    }
    if (m_CurrentSectionIndex != 0 || m_CompleteSectionCount != 0)
        Reset();
    AddToMain(x, y);
    UseFlatFit();
    if (m_MainModel.Sum1 >= m_StableCount)
        m_StateHandler = &CLinearCorrectionModel::AddDataPointWhileStable;
}

// Measures the distance from the sloped line. Beyond the hard limit the point goes to the
// candidate alone; beyond four standard deviations it goes to both models. Here a candidate with
// more than m_StableCount points forces a reset and not a swap.
bool CLinearCorrectionModel::FilterFittedPoint(uint64_t x, int64_t y)
{
    const long double dx = static_cast<long double>(static_cast<S128>(x) - static_cast<S128>(m_MainModel.X0));
    const long double dev =
        static_cast<long double>(static_cast<S128>(y) - m_MainModel.Y0) - m_Intercept - dx * m_Slope;
    const long double dev2 = dev * dev;
    if (dev2 > m_MaxSquaredDeviation) {
        AddToCandidate(x, y);
        if (m_CandidateModel.Sum1 > m_StableCount)
            Reset();
        return false;
    }
    if (dev2 > 16 * m_Variance) {
        AddToCandidate(x, y);
        if (m_CandidateModel.Sum1 > m_StableCount)
            Reset();
    } else if (dev2 < m_Variance) {
        EmptyCandidate();
    }
    return true;
}

void CLinearCorrectionModel::AddDataPointWhileStable(uint64_t x, int64_t y)
{
    if (!FilterFittedPoint(x, y))
        return;
    AddToMain(x, y);
    UpdateFit(x);
    if (m_MainModel.Sum1 < m_MatureCount)
        return;

    const CLinearModelInt64& m = m_MainModel;
    const long double a = static_cast<long double>(m.Sum1) * ToLd(m.SumXX.Unsigned());
    const long double b = std::fabs(static_cast<long double>(m.Sum1) * ToLdSigned(m.SumXY.Signed()));
    // For evenly spaced x, n * SumXX grows with about the fourth power of n, so the fourth root
    // tells how many times longer the model can get before reaching 2^127. With n = 1024 and a
    // maximum of 2^87, f is 1024 and the section length 1024 * 1024 / 16 + 1 = 65537.
    const long double f = std::sqrt(std::sqrt(std::ldexp(1.0L, 127) / std::max(a, b)));
    // No spread in x (a = b = 0 gives an infinite f) or sums already too large to cut in sections.
    if (!(f > 1 && f < 4294967295.0L))
        Reset();
    const long double length = std::floor(m.Sum1 * f * 0.0625L) + 1;
    m_SectionLength = static_cast<uint32_t>(std::min<long double>(length, m_MaxSectionLength));
    if (m_CurrentSectionIndex != 0 || m_CompleteSectionCount != 0)
        Reset();
    // All points so far form the first section, so the sections together hold the same points as
    // the main model.
    m_Sections[0] = m_MainModel;
    m_StateHandler = &CLinearCorrectionModel::AddDataPointWhileMature;
}

// Takes the section's points out of the main model. The index must be that of the oldest complete
// section; its slot is not cleared, and the caller has to redo the fit.
void CLinearCorrectionModel::CutOldestSection(uint32_t index, const char* why)
{
    if (!m_MainModel.SubStartData(m_Sections[index]))
        Reset();
    --m_CompleteSectionCount;
    base::LogRecord(base::CFmtTxt<>("CLinearCorrectionModel(%0%): cutting out older data (%1%)")
                        .Arg(static_cast<const void*>(this))
                        .Arg(why),
                    logrec_info);
}

void CLinearCorrectionModel::AddDataPointWhileMature(uint64_t x, int64_t y)
{
    // The origin is about the mean of the x values kept, so an x at or before it means that time
    // has jumped back.
    if (x <= m_MainModel.X0)
        Reset();
    if (!FilterFittedPoint(x, y))
        return;
    AddToMain(x, y);

    const long double dx = static_cast<long double>(static_cast<S128>(x) - static_cast<S128>(m_MainModel.X0));
    // 16 * 2^-63 is 2^-59, so with no complete section this holds once the rise from the origin to
    // x exceeds 2^58. Each complete section raises the threshold by the same amount.
    const bool slopeDue = m_Slope * 16 * std::ldexp(1.0L, -63) * dx > (m_CompleteSectionCount + 1) * 0.5L;
    if (slopeDue || m_Sections[m_CurrentSectionIndex].Sum1 >= m_SectionLength) {
        m_CurrentSectionIndex = (m_CurrentSectionIndex + 1) % s_SectionCount;
        ++m_CompleteSectionCount;
        // All slots are taken when the count reaches 16, and the new index is then the oldest
        // slot. From index 15 with 15 complete sections, slot 0 is cut from the main model before
        // it is overwritten, and the count returns to 15.
        if (m_CompleteSectionCount >= s_SectionCount) {
            if (m_CompleteSectionCount != s_SectionCount)
                Reset();
            CutOldestSection(m_CurrentSectionIndex, "no more storage");
        }
        m_Sections[m_CurrentSectionIndex].SetSinglePoint(x, y);
    } else if (!m_Sections[m_CurrentSectionIndex].AddDataPoint(x, y)) {
        Reset();
    }

    // Keep n * SumXX, SumYY and n * SumXY clear of the top of the 128-bit range.
    const auto top2 = [](U128 v) { return static_cast<unsigned>(v >> 126); };
    // Top bits 00 or 11 mean a signed value of less than 2^126 in size, or exactly -2^126; the
    // other two patterns are too close to the limit.
    if (top2(m_MainModel.SumXY.Unsigned()) != 0 && top2(m_MainModel.SumXY.Unsigned()) != 3)
        Reset();
    for (;;) {
        const CLinearModelInt64& m = m_MainModel;
        U128 nxx = 0;
        S128 nxy = 0;
        // The same products that UpdateFit forms without a check. They must stay below the sign
        // bit there, or d would be read as negative.
        const bool overflow = __builtin_mul_overflow(U128(m.Sum1), m.SumXX.Unsigned(), &nxx) ||
                              __builtin_mul_overflow(S128(m.Sum1), m.SumXY.Signed(), &nxy);
        const bool nearTop = overflow || (nxx >> 127) != 0 || (m.SumYY.Unsigned() >> 127) != 0 ||
                             top2(W(nxy)) != top2(m.SumXY.Unsigned());
        if (!nearTop)
            break;
        if (m_CompleteSectionCount == 0)
            Reset();
        // Steps back around the ring: current 2 with 5 complete sections gives (2 + 16 - 5) % 16 =
        // 13. Each pass cuts one section and tests again, so no more data is dropped than needed.
        const uint32_t oldest =
            (m_CurrentSectionIndex + s_SectionCount - m_CompleteSectionCount) % s_SectionCount;
        CutOldestSection(oldest, "arithmetic overflow");
    }
    // Comes after the cuts, because they move the origin that slope and intercept refer to.
    UpdateFit(x);
}

} // namespace base
