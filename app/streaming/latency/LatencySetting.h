#pragma once

// The stream latency setting, in milliseconds: its default (what the settings store reads when it
// holds none, and what the sessions use before they are told), and the range the sessions clamp it
// to wherever they read it (the settings store does not check what it holds) and the debug window
// offers.

namespace streaming {

constexpr int c_DefaultLatencyMs = 200;
constexpr int c_MinLatencyMs = 99;
constexpr int c_MaxLatencyMs = 1000;

} // namespace streaming
