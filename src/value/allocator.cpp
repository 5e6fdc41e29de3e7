// The array allocator: small blocks from operator new, large ones mapped on huge-page
// boundaries through the bounded cache of freed blocks.
#include "value/allocator.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "expression/errors.hpp"
#include "expression/value.hpp"
#include "value/memory.hpp"

namespace expression {
namespace memory {

void raise_no_memory(std::size_t bytes) { raise_out_of_memory(bytes); }

void* map_block(std::size_t size) {
    // Map one huge page more than asked, then cut the ends so the block starts on a boundary.
    const std::size_t span = size + kHugePage;
    if (span < size) raise_no_memory(size);
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) raise_no_memory(size);
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + size, end = start + span;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    // Advice only: a kernel without transparent huge pages keeps small pages.
    madvise(block, size, MADV_HUGEPAGE);
#endif
    return block;
}

void unmap_block(void* block, std::size_t size) noexcept { munmap(block, size); }

namespace {

// Under AddressSanitizer a large block is one of its allocator's, of exactly `bytes`, still on
// a huge-page boundary. A mapped block has no red zones, and a cached one would be handed to
// the next array of its size at once, so a stale pointer into it would read live data
// unreported. The sanitizer answers null for a block it cannot give only when run with
// allocator_may_return_null=1 (as scripts/sanitize runs it); without that it ends the process.
void* sanitizer_block(std::size_t bytes) {
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0) raise_no_memory(bytes);
    return block;
}

}  // namespace

BlockCache::~BlockCache() { clear(); }

void* BlockCache::take(std::size_t bytes) {
    const std::size_t size = mapped_size(bytes);
    if (size < bytes) raise_no_memory(bytes);
    {
        std::lock_guard lock(mutex_);
        // Most recent first: its pages are the likeliest to be warm in the cache.
        for (std::size_t i = blocks_.size(); i-- > 0;) {
            if (blocks_[i].size != size) continue;
            void* block = blocks_[i].address;
            blocks_.erase(blocks_.begin() + std::ptrdiff_t(i));
            bytes_ -= size;
            return block;
        }
    }
    return map_block(size);
}

void BlockCache::give(void* block, std::size_t bytes) noexcept {
    const std::size_t size = mapped_size(bytes);
    std::vector<Block> dropped;  // unmapped after the lock is released
    {
        std::lock_guard lock(mutex_);
        if (size <= limit_) {
            while (bytes_ + size > limit_) {
                dropped.push_back(blocks_.front());
                bytes_ -= blocks_.front().size;
                blocks_.erase(blocks_.begin());
            }
            try {
                blocks_.push_back(Block{block, size});
                bytes_ += size;
                block = nullptr;
            } catch (const std::bad_alloc&) {
                // No room to remember it: the block goes back to the system below.
            }
        }
    }
    if (block) unmap_block(block, size);
    for (const Block& b : dropped) unmap_block(b.address, b.size);
}

std::size_t BlockCache::cached_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t BlockCache::cached_blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

void BlockCache::clear() noexcept {
    std::vector<Block> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(blocks_);
        bytes_ = 0;
    }
    for (const Block& b : dropped) unmap_block(b.address, b.size);
}

std::size_t MidBlocks::index_of(std::size_t bytes) noexcept {
    return std::size_t(std::bit_width(bytes - 1)) - 11;  // 2 KiB: 0
}

std::size_t MidBlocks::size_of(std::size_t bytes) noexcept { return std::bit_ceil(bytes); }

void* MidBlocks::take(std::size_t bytes) {
    const std::size_t i = index_of(bytes);
    {
        std::lock_guard lock(mutex_);
        if (count_[i] > 0) return kept_[i][--count_[i]];
    }
    return ::operator new(size_of(bytes));
}

void MidBlocks::give(void* block, std::size_t bytes) noexcept {
    const std::size_t i = index_of(bytes);
    {
        std::lock_guard lock(mutex_);
        if (count_[i] < kKept) {
            kept_[i][count_[i]++] = block;
            return;
        }
    }
    ::operator delete(block);
}

std::size_t MidBlocks::kept_blocks() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t c : count_) n += c;
    return n;
}

void MidBlocks::clear() noexcept {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kSizes; ++i)
        while (count_[i] > 0) ::operator delete(kept_[i][--count_[i]]);
}

MidBlocks& mid_blocks() {
    // Never destroyed, as the block cache.
    static MidBlocks* blocks = new MidBlocks();
    return *blocks;
}

BlockCache& block_cache() {
    // Never destroyed: arrays freed by other static destructors at exit still hand blocks back.
    static BlockCache* cache = new BlockCache(kDefaultCacheBytes);
    return *cache;
}

}  // namespace memory

void* allocate_array_bytes(std::size_t bytes) {
    if (bytes >= memory::kLargeBlockBytes) {
        if constexpr (memory::kBlocksFromSanitizer) return memory::sanitizer_block(bytes);
        return memory::block_cache().take(bytes);
    }
    try {
        if (!memory::kBlocksFromSanitizer && bytes > memory::kMidBlockBytes)
            return memory::mid_blocks().take(bytes);
        return ::operator new(bytes == 0 ? 1 : bytes);
    } catch (const std::bad_alloc&) {
        memory::raise_no_memory(bytes);
    }
}

void free_array_bytes(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    if (bytes < memory::kLargeBlockBytes) {
        if (!memory::kBlocksFromSanitizer && bytes > memory::kMidBlockBytes)
            memory::mid_blocks().give(block, bytes);
        else
            ::operator delete(block);
    } else if constexpr (memory::kBlocksFromSanitizer)
        std::free(block);
    else
        memory::block_cache().give(block, bytes);
}

}  // namespace expression
