// The q-quantile (0..1) of a sample, interpolated between neighbours; 0 for an empty sample.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

inline double Quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t i = static_cast<size_t>(pos);
    const double frac = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] + frac * (v[i + 1] - v[i]) : v[i];
}
