// Figures over seeds: every benchmark table prints the median with the lowest and highest.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

class CSeedSummary
{
public:
    void Add(double v)
    {
        if (!std::isnan(v))
            m_Values.push_back(v);
    }
    size_t Count() const { return m_Values.size(); }
    double Min() const
    {
        return m_Values.empty() ? NAN : *std::min_element(m_Values.begin(), m_Values.end());
    }
    double Max() const
    {
        return m_Values.empty() ? NAN : *std::max_element(m_Values.begin(), m_Values.end());
    }
    double Median() const
    {
        if (m_Values.empty())
            return NAN;
        std::vector<double> v = m_Values;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    // "median (min–max)" with `decimals` places; "-" without values.
    std::string Format(int decimals = 1) const
    {
        if (m_Values.empty())
            return "-";
        char b[96];
        std::snprintf(b, sizeof(b), "%.*f (%.*f–%.*f)", decimals, Median(), decimals, Min(), decimals, Max());
        return b;
    }

private:
    std::vector<double> m_Values;
};

// The value at quantile q of `v` (nearest rank); NaN when empty.
inline double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

} // namespace bench
