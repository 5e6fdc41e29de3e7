// The caches of freed array blocks behind the array allocator (allocate_array_bytes in
// expression/value.hpp): large blocks are mapped on huge-page boundaries and advised for
// transparent huge pages, and a freed one waits here for the next array of its size, so an
// expression evaluated again and again does not fault fresh memory in on every call; a few
// freed mid-sized blocks wait too, so that malloc is never asked to free one.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace expression::memory {

#if defined(__SANITIZE_ADDRESS__)
#define EXPRESSION_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXPRESSION_ADDRESS_SANITIZER 1
#endif
#endif

/// True in a build under AddressSanitizer: large blocks then come from the sanitizer's own
/// allocator instead of the mappings and the cache, so that red zones lie around each block
/// and a freed one waits in the sanitizer's quarantine, where any touch of it is reported.
#ifdef EXPRESSION_ADDRESS_SANITIZER
inline constexpr bool kBlocksFromSanitizer = true;
#else
inline constexpr bool kBlocksFromSanitizer = false;
#endif

/// Huge-page size on x86-64 Linux: large blocks start on this boundary and span whole
/// multiples of it.
inline constexpr std::size_t kHugePage = std::size_t(2) << 20;
/// Blocks from this size up are large. Below it a block goes through operator new: a few
/// hundred kilobytes fault in for less than clearing a huge page costs.
inline constexpr std::size_t kLargeBlockBytes = std::size_t(512) << 10;
/// Bytes the process-wide cache keeps at most (32 1M-element float64 arrays): eight threads
/// each holding an input copy and a few temporaries of a column stay within it.
inline constexpr std::size_t kDefaultCacheBytes = std::size_t(256) << 20;

/// The mapped size of a large block of `bytes`: whole huge pages.
constexpr std::size_t mapped_size(std::size_t bytes) noexcept {
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

/// Freed large blocks kept for reuse, at most `limit` bytes of them (mapped sizes); any
/// thread may take or give back a block. A block handed back when the cache would go over its
/// limit pushes out the oldest blocks, and one larger than the limit goes straight back to
/// the system.
class BlockCache {
public:
    explicit BlockCache(std::size_t limit_bytes) noexcept : limit_(limit_bytes) {}
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    /// A block of at least `bytes` (its mapped size is `mapped_size(bytes)`): a cached block of
    /// that size, or a new mapping. MemoryError when the system has no memory for it.
    void* take(std::size_t bytes);
    /// Hands back a block from `take` with the same `bytes`.
    void give(void* block, std::size_t bytes) noexcept;

    std::size_t limit() const noexcept { return limit_; }
    /// Bytes and blocks held now.
    std::size_t cached_bytes() const;
    std::size_t cached_blocks() const;
    /// Unmaps every cached block.
    void clear() noexcept;

private:
    struct Block {
        void* address;
        std::size_t size;  // mapped size
    };
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;  // oldest first
    std::size_t bytes_ = 0;
};

/// The process-wide cache the array allocator uses (limit kDefaultCacheBytes).
BlockCache& block_cache();

/// Blocks above this size and below kLargeBlockBytes are mid-sized: they come from operator new
/// in sizes of whole powers of two, and a freed one waits in `MidBlocks` for the next block of
/// its size. Up to this size malloc keeps freed blocks in per-thread lists of its own.
inline constexpr std::size_t kMidBlockBytes = 1024;

/// Freed mid-sized blocks kept for reuse, a few of each power of two; any thread may take or
/// give back a block. glibc's malloc gives the top of its heap back to the system when a block
/// next to it is freed once its fast lists were merged (as any block of 1 KiB or more asked
/// for merges them): an evaluation that frees a small table after the last one let go of a
/// million small texts would have those pages handed back, and fault them in afresh as it
/// makes its own. Blocks kept here never reach malloc's free after their first use.
class MidBlocks {
public:
    /// The size a mid-sized block of `bytes` is given: the power of two at or above it.
    static std::size_t size_of(std::size_t bytes) noexcept;
    /// A block of `size_of(bytes)`: a kept one, or one from operator new.
    void* take(std::size_t bytes);
    /// Hands back a block from `take` with the same `bytes`.
    void give(void* block, std::size_t bytes) noexcept;
    std::size_t kept_blocks() const;
    /// Frees every kept block.
    void clear() noexcept;
    ~MidBlocks() { clear(); }

    /// How many of each size are kept at most.
    static constexpr std::size_t kKept = 8;

private:
    static constexpr std::size_t kSizes = 9;  // 2 KiB to 512 KiB
    static std::size_t index_of(std::size_t bytes) noexcept;
    mutable std::mutex mutex_;
    void* kept_[kSizes][kKept] = {};
    std::size_t count_[kSizes] = {};
};

/// The process-wide store of mid-sized blocks the array allocator uses.
MidBlocks& mid_blocks();

/// MemoryError "Unable to allocate 7.45 GiB for an array" (NumPy's wording).
[[noreturn]] void raise_no_memory(std::size_t bytes);

/// A new mapping of `size` bytes (a multiple of kHugePage) on a huge-page boundary, advised
/// for huge pages where the kernel offers them; MemoryError when it cannot be mapped.
void* map_block(std::size_t size);
void unmap_block(void* block, std::size_t size) noexcept;

}  // namespace expression::memory
