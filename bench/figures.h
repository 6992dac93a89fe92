// What both benchmarks make of their samples and how they print a figure:
// medians and percentiles, numbers formatted, and the rows of the one table
// they print (flushed, so that a long run shows each row as it comes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace varno::bench {

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

inline std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

inline void Row(const char* name, const std::string& varno, const std::string& baseline, const std::string& ratio,
                const char* goal) {
    std::printf("| %s | %s | %s | %s | %s |\n", name, varno.c_str(), baseline.c_str(), ratio.c_str(), goal);
    std::fflush(stdout);
}

}  // namespace varno::bench
