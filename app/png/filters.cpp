#include "filters.h"

#include <algorithm>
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

}  // namespace

RowFilter::RowFilter(FilterRule rule, std::size_t bytes, std::size_t stride)
    : rule_(rule), bytes_(bytes), stride_(stride), zeros_(bytes, 0) {
    if (rule == FilterRule::Adaptive) scratch_.assign(bytes * 2, 0);
}

void RowFilter::Apply(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out) {
    if (prev == nullptr) prev = zeros_.data();
    if (rule_ != FilterRule::Adaptive) {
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

}  // namespace pngwriter
