#pragma once

// Small helpers shared by the benchmarks: medians of rounds, their spread, and a note on how busy
// the machine was while they ran (benchmarks run beside other work; the note says how far to
// trust a figure).

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace pp::bench {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The value below which `fraction` of the values lie (0.99 for the 99th percentile).
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// "min–max" of the rounds relative to their median, e.g. "-8 % / +35 %".
inline std::string spread(const std::vector<double>& values) {
    if (values.empty()) return "no rounds";
    const double middle = median(values);
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%+.0f %% / %+.0f %%", 100.0 * (*low / middle - 1.0),
                  100.0 * (*high / middle - 1.0));
    return text;
}

// The one-minute load average against the number of cores.
inline std::string machineLoad() {
    std::ifstream file("/proc/loadavg");
    double oneMinute = 0;
    file >> oneMinute;
    char text[128];
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::snprintf(text, sizeof text, "load average %.2f on %u cores (%s)", oneMinute, cores,
                  oneMinute < 0.5 * cores   ? "quiet"
                  : oneMinute < 1.5 * cores ? "busy"
                                            : "very busy: figures are noisy");
    return text;
}

}  // namespace pp::bench
