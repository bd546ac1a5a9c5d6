#pragma once
// What every benchmark shares: the client and its floor run in pairs, the
// order alternated round by round, and each pair gives one ratio; the figure
// is the median of those ratios, the spread their lowest and highest.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvo::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "lo-hi" of the values, "-" when there are none.
inline std::string spread(const std::vector<double>& v) {
    if (v.empty()) return "-";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{:.2f}-{:.2f}", *lo, *hi);
}

// True when round `round` (from 0) runs the floor first: every second one.
inline bool floor_first(int round) { return round % 2 == 1; }

// Runs `rounds` pairs of `client(round)` and `floor(round)`, the floor first
// in every second pair, and keeps what each gives.
template <class Figure>
struct Pairs {
    std::vector<Figure> client, floor;
};
template <class Figure>
Pairs<Figure> run_pairs(int rounds, const std::function<Figure(int)>& client, const std::function<Figure(int)>& floor) {
    Pairs<Figure> p;
    for (int round = 0; round < rounds; ++round) {
        if (floor_first(round)) {
            p.floor.push_back(floor(round));
            p.client.push_back(client(round));
        } else {
            p.client.push_back(client(round));
            p.floor.push_back(floor(round));
        }
    }
    return p;
}

// One ratio per pair: `figure(client) / figure(floor)`; a pair whose floor
// figure is 0 gives none.
template <class Figure, class F>
std::vector<double> pair_ratios(const Pairs<Figure>& p, F figure) {
    std::vector<double> out;
    for (std::size_t i = 0; i < p.client.size() && i < p.floor.size(); ++i) {
        double f = figure(p.floor[i]);
        if (f != 0) out.push_back(figure(p.client[i]) / f);
    }
    return out;
}

template <class Figure, class F>
double median_of(const std::vector<Figure>& v, F figure) {
    std::vector<double> x;
    for (const auto& f : v) x.push_back(figure(f));
    return median(x);
}

}  // namespace korvo::bench
