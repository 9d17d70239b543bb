/*
 * Turns copied counters into three debug texts and smooths the shown bit rate. SyncText, AudioText
 * and VideoText each pass a numbered template and a list of finished strings to Fill, with Fixed
 * and Count doing the formatting. Nanoseconds are scaled by 1e-9 to seconds or 1e-6 to
 * milliseconds; 960 kHz ticks are divided by 960000 or 960. No lock is taken here, so no thread
 * may still be changing the snapshot.
 */
#include "streaming/StreamStatistics.h"

#include <initializer_list>

namespace streaming {

namespace {

// Narrows to double because QString::number takes no long double; 1.5 becomes 1.500000 with the
// default six decimals.
QString Fixed(long double value, int decimals = 6)
{
    return QString::number(static_cast<double>(value), 'f', decimals);
}

// A uint32_t converts equally well to both overloads and would be ambiguous, so callers widen it
// to uint64_t first.
QString Count(uint64_t value)
{
    return QString::number(qulonglong(value));
}

QString Count(int64_t value)
{
    return QString::number(qlonglong(value));
}

// Fills %1, %2 ... in order; a number used twice takes one value.
QString Fill(QString format, std::initializer_list<QString> values)
{
    // arg replaces the lowest-numbered placeholder left, wherever it stands, so the values must
    // follow the numbers and not the reading order.
    for (const QString& value : values)
        format = format.arg(value);
    return format;
}

} // namespace

QString SyncText(const SSyncSnapshot& s)
{
    const SSyncCounters& c = s.counters;
    QString text = Fill(
        QStringLiteral("timestamp_sec=%1\nrequest_host_time_sec=%2\nnow_host_time_sec=%3\n\n"
                       "round_trip_time_msec: min=%4, max=%5, avg=%6, filter_barrier=%7\n"
                       "sample points - overall (since barrier update): total=%8 (%9), passed=%10 (%11), "
                       "discarded=%12 (%13)\n\ntimescale_resets=%14\n\n"),
        {Fixed(s.cameraTicks / 960000.0L), Fixed(s.requestNs * 1e-9L), Fixed(s.nowNs * 1e-9L),
         Fixed(c.roundTripNs.min * 1e-6L), Fixed(c.roundTripNs.max * 1e-6L),
         Fixed(c.roundTripNs.Average() * 1e-6L), Fixed(s.barrierNs * 1e-6L, 2), Count(c.total),
         Count(c.totalSince), Count(c.passed), Count(c.passedSince), Count(c.discarded),
         Count(c.discardedSince), Count(c.timescaleResets)});
    if (s.points == 0)
        return text + QStringLiteral("timescale: NONE");
    const SClockMapping& m = s.mapping;
    // Y0_sec is the fitted host minus camera offset at camera tick 0: x0 = 960000, y0 = 1920000, k
    // = 1e-5 and b = 0 give 1.99999. k is the slope of that offset, so it already is the K-1 of
    // the label.
    return text + Fill(QStringLiteral("timescale: Y0_sec=%1, K-1=%2, dy_msec=%3, N=%4\n"
                                      "sync_error_msec: min=%5, max=%6, avg=%7"),
                       {Fixed((m.b + m.y0 - m.k * static_cast<long double>(m.x0)) / 960000.0L),
                        QString::number(static_cast<double>(m.k), 'e', 6), Fixed(s.spread / 960.0L),
                        Count(uint64_t(s.points)), Fixed(c.syncErrorTicks.min / 960.0L),
                        Fixed(c.syncErrorTicks.max / 960.0L), Fixed(c.syncErrorTicks.Average() / 960.0L)});
}

QString AudioText(const SAudioSnapshot& s)
{
    const SAudioCounters& c = s.counters;
    // The division by a long double comes before the count, so no integer division cuts the
    // duration: 20 ticks per sample and 48000 samples give 1 second. The latency reserve is fixed
    // text, not a snapshot value. Backward jumps are kept negative and shown with the sign turned,
    // -480 as 480.
    return Fill(QStringLiteral("timestamp_sec=%1\npacket_host_time_sec=%2\nrecv_host_time_sec=%3\n"
                               "decode_host_time_sec=%4\n\nrecv_delay_msec: min=%5, max=%6, avg=%7\n"
                               "decode_delay_msec: min=%8, max=%9, avg=%10\n\nvalid_duration_sec=%11\n"
                               "gap_duration_msec=%12, overlap_duration_msec=%13\n\n"
                               "packet_samples: min=%14, max=%15, avg=%16\nlatency_reserve_msec=%17\n\n"
                               "target_sample_offset=%18, tolerance_sample_offset=%19\n"
                               "shrink_sample_count=%20, stretch_sample_count=%21\n"
                               "jump_samples: forward=%22, backward=%23"),
                {Fixed(s.cameraTicks / 960000.0L),
                 Fixed(s.packetHostNs * 1e-9L),
                 Fixed(s.receiveNs * 1e-9L),
                 Fixed(s.decodeNs * 1e-9L),
                 Fixed(c.receiveDelayNs.min * 1e-6L),
                 Fixed(c.receiveDelayNs.max * 1e-6L),
                 Fixed(c.receiveDelayNs.Average() * 1e-6L),
                 Fixed(c.decodeDelayNs.min * 1e-6L),
                 Fixed(c.decodeDelayNs.max * 1e-6L),
                 Fixed(c.decodeDelayNs.Average() * 1e-6L),
                 Fixed(s.ticksPerSample / 960000.0L * c.validSamples),
                 Fixed(c.gapTotal / 960.0L),
                 Fixed(c.overlapTotal / 960.0L),
                 Count(c.blockFrames.min),
                 Count(c.blockFrames.max),
                 Fixed(c.blockFrames.Average(), 3),
                 QStringLiteral("400"),
                 Count(s.offset),
                 Count(uint64_t(s.tolerance)),
                 Count(c.shrinks),
                 Count(c.stretches),
                 Count(c.forwardJumps),
                 Count(-c.backwardJumps)});
}

QString VideoText(const SVideoSnapshot& s)
{
    const SVideoCounters& c = s.counters;
    // %8 occurs twice, as the codec type and in the decode delay's label, so the codec name has to
    // stay eighth in the list although it prints first. 300 pictures of 32032 ticks show as 10.01
    // seconds.
    return Fill(
        QStringLiteral("codec_type=%8\ntimestamp_sec=%1\nframe_host_time_sec=%2\nrecv_host_time_sec=%3\n"
                       "decode_host_time_sec=%4\n\nrecv_delay_msec: min=%5, max=%6, avg=%7\n"
                       "%8_decode_delay_msec: min=%9, max=%10, avg=%11\ndecoder_queue=%12\n\n"
                       "valid_duration_sec=%13\ngap_duration_msec=%14, overlap_duration_msec=%15\n"
                       "drops: on_pvtp=%16 on_decoder=%17 before_driver=%18 on_driver=%19 initial=%20"),
        {Fixed(s.cameraTicks / 960000.0L),
         Fixed(s.hostNs * 1e-9L),
         Fixed(s.receiveNs * 1e-9L),
         Fixed(s.decodeNs * 1e-9L),
         Fixed(c.receiveDelayNs.min * 1e-6L),
         Fixed(c.receiveDelayNs.max * 1e-6L),
         Fixed(c.receiveDelayNs.Average() * 1e-6L),
         s.hevc ? QStringLiteral("H265") : QStringLiteral("H264"),
         Fixed(c.decodeDelayNs.min * 1e-6L),
         Fixed(c.decodeDelayNs.max * 1e-6L),
         Fixed(c.decodeDelayNs.Average() * 1e-6L),
         Count(s.decoderQueue),
         Fixed(s.frameDuration / 960000.0L * c.validFrames),
         Fixed(c.gapTotal / 960.0L),
         Fixed(c.overlapTotal / 960.0L),
         Count(s.onPvtp),
         Count(c.onDecoder),
         Count(c.beforeDriver),
         Count(s.onDriver),
         Count(c.initial)});
}

int64_t SmoothBitrate(int64_t previous, int64_t measured)
{
    // Each call closes about 62 percent of the distance to the new measurement: 1001 followed by
    // 2000 gives 1620.38, cut to 1620.
    return static_cast<int64_t>(static_cast<double>(previous) * 0.38 + static_cast<double>(measured) * 0.62);
}

} // namespace streaming
