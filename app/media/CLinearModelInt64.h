// Straight-line fit y = Y0 + intercept + slope * (x - X0) through a long stream of integer points,
// kept current point by point: exact 128-bit sums about a moving origin, an outlier filter with a
// candidate model that can take over, and old data dropped section by section so that the sums
// never overflow. Used to map the camera's clock onto the host's.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace base {

// 128-bit integer as two 64-bit words, low word first.
struct SInt128
{
    uint64_t X[2] = {0, 0};

    static SInt128 FromSigned(__int128 v);
    __int128 Signed() const;
    unsigned __int128 Unsigned() const;
};

// One set of exact sums about the origin (X0, Y0); a plain record.
struct CLinearModelInt64
{
    uint64_t X0 = 0;
    int64_t Y0 = 0;
    uint32_t Sum1 = 0; // n
    int32_t SumX = 0;  // sum of (x - X0)
    int32_t SumY = 0;  // sum of (y - Y0)
    SInt128 SumXX;     // sum of (x - X0)^2
    SInt128 SumXY;     // sum of (x - X0)(y - Y0), signed
    SInt128 SumYY;     // sum of (y - Y0)^2

    // Points farther than this from the origin (on either axis) are refused: the sums would no
    // longer be exact. The correction model turns a refusal into a reset.
    static constexpr int64_t kMaxDistance = int64_t(1) << 40;

    void SetSinglePoint(uint64_t x, int64_t y);
    // False (and nothing changed) when the point is too far from the origin or n is at its limit.
    bool AddDataPoint(uint64_t x, int64_t y);
    // Removes the points of a section; false (and nothing changed) unless n > the section's n.
    bool SubStartData(const CLinearModelInt64& section);

    // Mean and variance of y about the origin.
    long double FlatMean() const;
    long double FlatVariance() const;
};

class CLinearCorrectionModel
{
public:
    class CReset : public std::runtime_error
    {
    public:
        CReset() : std::runtime_error("linear model reset") {}
    };

    using StateHandler = void (CLinearCorrectionModel::*)(uint64_t x, int64_t y);

    static constexpr uint32_t s_SectionCount = 16;

    CLinearCorrectionModel(uint32_t maxSectionLength = 268435456, uint32_t stableCount = 64,
                           uint32_t matureCount = 1024, uint32_t outlierLimit = 8,
                           long double maxSquaredDeviation = 14745600.0L);

    // The four states. Each may replace the handler for the next point. Stable and mature throw
    // CReset when the outliers have formed a model of their own, and every state throws it when
    // the camera's data cannot be fitted any more (a time jump, a degenerate spread); the caller
    // then sets the handler back to AddFirstDataPoint and gives it the same point.
    void AddFirstDataPoint(uint64_t x, int64_t y);
    void AddDataPointWhileUnstable(uint64_t x, int64_t y);
    void AddDataPointWhileStable(uint64_t x, int64_t y);
    void AddDataPointWhileMature(uint64_t x, int64_t y);

    // Through the current state.
    void AddDataPoint(uint64_t x, int64_t y) { (this->*m_StateHandler)(x, y); }

    long double GetSlope() const { return m_Slope; }
    long double GetIntercept() const { return m_Intercept; }
    long double GetVariance() const { return m_Variance; }
    // The fitted y at x.
    long double Predict(uint64_t x) const;

    const CLinearModelInt64& GetCandidate() const { return m_CandidateModel; }
    uint32_t GetSectionLength() const { return m_SectionLength; }

    CLinearModelInt64 m_MainModel;
    uint32_t m_CurrentSectionIndex = 0;
    uint32_t m_CompleteSectionCount = 0;
    StateHandler m_StateHandler = &CLinearCorrectionModel::AddFirstDataPoint;

private:
    void AddToCandidate(uint64_t x, int64_t y);
    void EmptyCandidate();
    void AddToMain(uint64_t x, int64_t y);
    void UseFlatFit();
    void UpdateFit(uint64_t x);
    // Outlier handling of the stable and mature states; false when the point goes no further.
    bool FilterFittedPoint(uint64_t x, int64_t y);
    void CutOldestSection(uint32_t index, const char* why);
    [[noreturn]] static void Reset();

    CLinearModelInt64 m_CandidateModel;
    CLinearModelInt64 m_Sections[s_SectionCount];
    uint32_t m_SectionLength = 0;
    const uint32_t m_MaxSectionLength;
    const uint32_t m_StableCount;
    const uint32_t m_MatureCount;
    const uint32_t m_OutlierLimit;
    uint32_t m_OutlierRun = 0;
    long double m_Slope = 0;
    long double m_Intercept = 0;
    long double m_Variance = 0;
    const long double m_MaxSquaredDeviation;
};

} // namespace base
