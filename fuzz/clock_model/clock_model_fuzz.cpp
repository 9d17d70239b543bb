// The clock-correction model fed with whatever the camera's clock may claim. Input: a run of
// points, each a step of camera time (4 bytes, signed, scaled by the first byte) and a
// deviation of host time (2 bytes, signed), so that runs both stay on a line and jump about.
// A reset starts the model again from the point that caused it, as the stream session does.
#include "media/CLinearModelInt64.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using base::CLinearCorrectionModel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned shift = data[0] % 48;
    CLinearCorrectionModel model(64); // short sections, so that trimming comes early
    uint64_t x = 1ull << 40;
    int64_t y = 0;
    for (size_t pos = 1; pos + 6 <= size; pos += 6) {
        int32_t step;
        int16_t deviation;
        std::memcpy(&step, data + pos, 4);
        std::memcpy(&deviation, data + pos + 4, 2);
        x += uint64_t(int64_t(step) * (int64_t(1) << (shift % 24))) + (uint64_t(shift >= 24) << shift);
        y += deviation;
        try {
            model.AddDataPoint(x, y);
        } catch (const CLinearCorrectionModel::CReset&) {
            model.m_StateHandler = &CLinearCorrectionModel::AddFirstDataPoint;
            model.AddDataPoint(x, y);
        }
        if (std::isnan(double(model.GetSlope())) || std::isnan(double(model.GetIntercept())))
            std::abort();
    }
    return 0;
}
