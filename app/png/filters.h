// PNG row filters: one by rule, or per row the one of least cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pngwriter {

enum class FilterRule : std::uint8_t {
    Adaptive,  // per row, the least sum of absolute differences of the five filters
    None,
    Sub,
    Up,
    Average,
    Paeth,
    // per row, the filter whose bytes have the least entropy (their
    // histogram's): the per-row choice of the optimisers, which keeps runs
    // of one value that the least sum scatters
    Entropy,
    // per row, the least sum of None, Sub, Up and Paeth: Average left out,
    // as Pillow and libpng's first heuristic did; on some photographs of
    // true colour the least sum picks Average where deflate does worse
    SumWithoutAverage,
};

// Every rule the trials try (SumWithoutAverage only the small-picture
// search, for which it was measured).
inline constexpr FilterRule AllFilterRules[] = {FilterRule::Adaptive, FilterRule::None,  FilterRule::Sub,
                                                FilterRule::Up,       FilterRule::Average, FilterRule::Paeth,
                                                FilterRule::Entropy};

// Filters rows by one rule, with scratch rows for the adaptive choice.
class RowFilter {
public:
    RowFilter(FilterRule rule, std::size_t bytes, std::size_t stride);

    // Writes 1 + bytes to out: the filter type, then the filtered row. prev
    // is the row above unfiltered, nullptr for the first row.
    void Apply(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out);

private:
    FilterRule rule_;
    std::size_t bytes_;
    std::size_t stride_;
    std::vector<std::uint8_t> zeros_;
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint32_t> histogram_;
};

// One row through a RowFilter of its own.
void FilterRow(FilterRule rule, const std::uint8_t* row, const std::uint8_t* prev, std::size_t bytes,
               std::size_t stride, std::uint8_t* out);

// `count` rows of `bytes`, one after another, the first with none above,
// filtered by one rule into count * (1 + bytes) bytes at out.
void FilterRows(FilterRule rule, const std::uint8_t* rows, std::uint32_t count, std::size_t bytes,
                std::size_t stride, std::uint8_t* out);

}  // namespace pngwriter
