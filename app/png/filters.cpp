#include "filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pngwriter {
namespace {

// Branch-free, so that the compiler can run it over many bytes at once.
inline std::uint8_t PaethPredict(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int bc = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// The size of a filtered byte taken as signed.
inline unsigned Cost(std::uint8_t v) { return std::min(v, static_cast<std::uint8_t>(-v)); }

// One filter into out (the filtered bytes only); returns the sum of their
// costs.
unsigned Filter(int type, const std::uint8_t* __restrict row, const std::uint8_t* __restrict prev,
                std::size_t n, std::size_t stride, std::uint8_t* __restrict out) {
    unsigned sum = 0;
    const std::size_t head = std::min(stride, n);
    switch (type) {
    case 0:
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = row[i];
            sum += Cost(row[i]);
        }
        break;
    case 1:
        for (std::size_t i = 0; i < head; ++i) sum += Cost(out[i] = row[i]);
        for (std::size_t i = head; i < n; ++i) {
            const auto v = static_cast<std::uint8_t>(row[i] - row[i - stride]);
            out[i] = v;
            sum += Cost(v);
        }
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::uint8_t>(row[i] - prev[i]);
            out[i] = v;
            sum += Cost(v);
        }
        break;
    case 3:
        for (std::size_t i = 0; i < head; ++i) {
            sum += Cost(out[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1)));
        }
        for (std::size_t i = head; i < n; ++i) {
            const auto v = static_cast<std::uint8_t>(row[i] - ((row[i - stride] + prev[i]) >> 1));
            out[i] = v;
            sum += Cost(v);
        }
        break;
    default:
        for (std::size_t i = 0; i < head; ++i) {
            sum += Cost(out[i] = static_cast<std::uint8_t>(row[i] - prev[i]));
        }
        for (std::size_t i = head; i < n; ++i) {
            const auto v = static_cast<std::uint8_t>(row[i] - PaethPredict(row[i - stride], prev[i], prev[i - stride]));
            out[i] = v;
            sum += Cost(v);
        }
        break;
    }
    return sum;
}

// x log2 x for the counts of short rows, where most rows are; the rest
// computed.
struct XLogX {
    static constexpr std::size_t Size = 4096;
    float table[Size];
    XLogX() {
        table[0] = 0;
        for (std::size_t i = 1; i < Size; ++i) table[i] = static_cast<float>(static_cast<double>(i) * std::log2(static_cast<double>(i)));
    }
    float operator()(std::uint32_t x) const {
        return x < Size ? table[x] : static_cast<float>(static_cast<double>(x) * std::log2(static_cast<double>(x)));
    }
};

// Counters a histogram keeps for each value: a filtered row is mostly one
// value, and a single counter bumped byte after byte waits for itself
// (the entropy rule's counting was a sixth of ramp8's time).
constexpr std::size_t HistogramWays = 4;

// The row's bytes as a histogram's entropy would code them, less a constant
// of the row's length: larger is better. histogram: HistogramWays x 256.
float Order(const std::uint8_t* bytes, std::size_t n, std::uint32_t* histogram) {
    static const XLogX xlogx;
    std::fill(histogram, histogram + HistogramWays * 256, 0u);
    std::uint32_t* h0 = histogram;
    std::uint32_t* h1 = histogram + 256;
    std::uint32_t* h2 = histogram + 512;
    std::uint32_t* h3 = histogram + 768;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++h0[bytes[i]];
        ++h1[bytes[i + 1]];
        ++h2[bytes[i + 2]];
        ++h3[bytes[i + 3]];
    }
    for (; i < n; ++i) ++h0[bytes[i]];
    float sum = 0;
    for (unsigned v = 0; v < 256; ++v) {
        const std::uint32_t count = h0[v] + h1[v] + h2[v] + h3[v];
        if (count != 0) sum += xlogx(count);
    }
    return sum;
}

}  // namespace

RowFilter::RowFilter(FilterRule rule, std::size_t bytes, std::size_t stride)
    : rule_(rule), bytes_(bytes), stride_(stride), zeros_(bytes, 0) {
    if (rule == FilterRule::Adaptive || rule == FilterRule::Entropy || rule == FilterRule::SumWithoutAverage) {
        scratch_.assign(bytes * 2, 0);
    }
    if (rule == FilterRule::Entropy) histogram_.assign(HistogramWays * 256, 0);
}

void RowFilter::Apply(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out) {
    if (prev == nullptr) prev = zeros_.data();
    if (rule_ == FilterRule::Entropy) {
        (void)Filter(0, row, prev, bytes_, stride_, out + 1);
        float best = Order(out + 1, bytes_, histogram_.data());
        int bestType = 0;
        std::uint8_t* trial = scratch_.data();
        std::uint8_t* held = scratch_.data() + bytes_;
        for (int type = 1; type <= 4; ++type) {
            (void)Filter(type, row, prev, bytes_, stride_, trial);
            const float order = Order(trial, bytes_, histogram_.data());
            if (order > best) {
                best = order;
                bestType = type;
                std::swap(trial, held);
            }
        }
        if (bestType != 0) std::memcpy(out + 1, held, bytes_);
        out[0] = static_cast<std::uint8_t>(bestType);
        return;
    }
    if (rule_ != FilterRule::Adaptive && rule_ != FilterRule::SumWithoutAverage) {
        const int type = static_cast<int>(rule_) - 1;
        out[0] = static_cast<std::uint8_t>(type);
        (void)Filter(type, row, prev, bytes_, stride_, out + 1);
        return;
    }
    // The best so far stays in out; a better one is kept in held.
    unsigned bestSum = Filter(0, row, prev, bytes_, stride_, out + 1);
    int bestType = 0;
    std::uint8_t* trial = scratch_.data();
    std::uint8_t* held = scratch_.data() + bytes_;
    for (int type = 1; type <= 4; ++type) {
        if (type == 3 && rule_ == FilterRule::SumWithoutAverage) continue;
        const unsigned sum = Filter(type, row, prev, bytes_, stride_, trial);
        if (sum < bestSum) {
            bestSum = sum;
            bestType = type;
            std::swap(trial, held);
        }
    }
    if (bestType != 0) std::memcpy(out + 1, held, bytes_);
    out[0] = static_cast<std::uint8_t>(bestType);
}

void FilterRow(FilterRule rule, const std::uint8_t* row, const std::uint8_t* prev, std::size_t bytes,
               std::size_t stride, std::uint8_t* out) {
    RowFilter filter(rule, bytes, stride);
    filter.Apply(row, prev, out);
}

void FilterRows(FilterRule rule, const std::uint8_t* rows, std::uint32_t count, std::size_t bytes,
                std::size_t stride, std::uint8_t* out) {
    RowFilter filter(rule, bytes, stride);
    for (std::uint32_t y = 0; y < count; ++y) {
        const std::uint8_t* row = rows + std::size_t{y} * bytes;
        filter.Apply(row, y == 0 ? nullptr : row - bytes, out + std::size_t{y} * (bytes + 1));
    }
}

}  // namespace pngwriter
