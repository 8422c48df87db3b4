// zlib's raw deflate, reused from chunk to chunk: a chunk compressed behind
// a dictionary and ended on a byte boundary, so that chunks join into one
// stream.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "writer.h"

namespace pngwriter {

// deflate's window: what a chunk's dictionary is made of.
constexpr std::size_t Window = 32 * 1024;

// Bytes that resize leaves as they are: a chunk's output is sized for the
// worst case, and pages never written cost no memory.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using RawBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Appends n bytes in one copy: the allocator's own construct makes insert
// copy them one at a time.
inline void AppendBytes(RawBytes* to, const std::uint8_t* from, std::size_t n) {
    const std::size_t at = to->size();
    to->resize(at + n);
    if (n != 0) std::memcpy(to->data() + at, from, n);
}

// The Adler-32 of data, as zlib's adler32 gives it: libdeflate's where it
// is built in, several times quicker.
std::uint32_t Adler32(const std::uint8_t* data, std::size_t bytes);

class Deflater {
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses data behind the dictionary into out after `reserve` bytes
    // (resized to fit), ending on a byte boundary, or with the final block
    // when last. False when zlib could not (out of memory).
    bool Compress(int level, int strategy, const DeflateSettings::Search& search, const std::uint8_t* dictionary,
                  std::size_t dictionaryBytes, const std::uint8_t* data, std::size_t bytes, bool last,
                  RawBytes* out, std::size_t reserve);

    // libdeflate at `level` (1 to 12), without a dictionary: the data as
    // blocks of their own, ended on a byte boundary by an empty stored block
    // unless last, into out after `reserve` bytes. False when memory ran out
    // or the build has no libdeflate.
    bool CompressWhole(int level, const std::uint8_t* data, std::size_t bytes, bool last, RawBytes* out,
                       std::size_t reserve);

    // Every strategy of the settings that the rule lets through (or
    // libdeflate, where the settings ask for it); the smallest result ends
    // in out.
    bool CompressBest(const DeflateSettings& settings, const std::uint8_t* dictionary,
                      std::size_t dictionaryBytes, const std::uint8_t* data, std::size_t bytes, bool last,
                      RawBytes* out, std::size_t reserve);

private:
    z_stream z_{};
    bool ready_ = false;
    bool tuned_ = false;
    RawBytes spare_;
};

// Turns the raw deflate stream in stream[from..] into one that does not end
// the data: its last block's final bit cleared and an empty stored block
// after it, which ends on a byte boundary. False where the stream does not
// decode.
bool EndWithoutFinal(RawBytes* stream, std::size_t from);

}  // namespace pngwriter
