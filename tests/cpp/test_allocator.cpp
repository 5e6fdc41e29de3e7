// The array allocator: huge-page placement of large blocks, the bounded cache of freed blocks
// (also when a block is freed on another thread), storage that is zeroed only when asked for,
// and MemoryError both for the size limit (checked before any allocation) and for a block
// the system cannot give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "expression/value.hpp"
#include "value/allocator.hpp"
#include "value/elementwise.hpp"

namespace expression {
namespace {

using memory::BlockCache;
using memory::kHugePage;

constexpr std::size_t kMiB = std::size_t(1) << 20;

TEST(BlockCache, NeverHoldsMoreThanItsLimitAndHandsBlocksBack) {
    BlockCache cache(3 * kHugePage);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) {
        blocks.push_back(cache.take(kHugePage));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back()) % kHugePage, 0u);
    }
    for (void* b : blocks) {
        cache.give(b, kHugePage);
        EXPECT_LE(cache.cached_bytes(), cache.limit());
    }
    // The three most recent stay; the oldest two went back to the system.
    EXPECT_EQ(cache.cached_blocks(), 3u);
    EXPECT_EQ(cache.cached_bytes(), 3 * kHugePage);
    const std::set<void*> kept(blocks.begin() + 2, blocks.end());
    // A request of the same mapped size reuses the most recent block; another size maps anew.
    void* again = cache.take(kHugePage - 100);
    EXPECT_EQ(again, blocks.back());
    void* larger = cache.take(2 * kHugePage);
    EXPECT_EQ(kept.count(larger), 0u);
    EXPECT_EQ(cache.cached_blocks(), 2u);
    // Handing back the larger block pushes out the oldest cached one to stay within the limit.
    cache.give(larger, 2 * kHugePage);
    EXPECT_EQ(cache.cached_bytes(), 3 * kHugePage);
    cache.give(again, kHugePage);
    EXPECT_LE(cache.cached_bytes(), cache.limit());
    // A block larger than the whole limit is never kept.
    void* huge = cache.take(4 * kHugePage);
    const std::size_t before = cache.cached_bytes();
    cache.give(huge, 4 * kHugePage);
    EXPECT_EQ(cache.cached_bytes(), before);
    cache.clear();
    EXPECT_EQ(cache.cached_bytes(), 0u);
}

// Mid-sized blocks come in powers of two and a freed one serves the next of its size, a few of
// each size kept, so that an evaluation's small tables never reach malloc's free once warm.
TEST(MidBlocks, KeepsAFewOfEachSizeAndHandsThemBack) {
    memory::MidBlocks mid;
    EXPECT_EQ(memory::MidBlocks::size_of(1025), 2048u);
    EXPECT_EQ(memory::MidBlocks::size_of(4096), 4096u);
    EXPECT_EQ(memory::MidBlocks::size_of(300 << 10), std::size_t(512) << 10);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < memory::MidBlocks::kKept + 2; ++i) {
        blocks.push_back(mid.take(3000));
        static_cast<char*>(blocks.back())[4095] = 1;  // the whole power of two is usable
    }
    for (void* b : blocks) mid.give(b, 3000);
    // The rest went back to malloc.
    EXPECT_EQ(mid.kept_blocks(), memory::MidBlocks::kKept);
    // A block of the same power of two is the last one kept; another size takes none of them.
    void* again = mid.take(4000);
    EXPECT_EQ(again, blocks[memory::MidBlocks::kKept - 1]);
    void* other = mid.take(5000);
    EXPECT_EQ(mid.kept_blocks(), memory::MidBlocks::kKept - 1);
    mid.give(other, 5000);
    mid.give(again, 4000);
    std::thread([&] { mid.give(mid.take(3000), 3000); }).join();  // any thread takes and gives
    EXPECT_EQ(mid.kept_blocks(), memory::MidBlocks::kKept + 1);
    mid.clear();
    EXPECT_EQ(mid.kept_blocks(), 0u);
}

TEST(ThreadsBlockCache, BlockFreedOnAnotherThreadIsReused) {
    BlockCache cache(8 * kHugePage);
    void* block = cache.take(3 * kMiB);
    static_cast<char*>(block)[3 * kMiB - 1] = 1;  // the whole size is usable
    std::thread([&] { cache.give(block, 3 * kMiB); }).join();
    EXPECT_EQ(cache.cached_blocks(), 1u);
    EXPECT_EQ(cache.take(3 * kMiB), block);
    cache.give(block, 3 * kMiB);
}

TEST(ThreadsBlockCache, ManyThreadsTakeAndGiveAtOnce) {
    BlockCache cache(4 * kHugePage);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 50; ++i) {
                const std::size_t bytes = std::size_t(1 + (i + t) % 3) * kMiB;
                auto* p = static_cast<unsigned char*>(cache.take(bytes));
                p[0] = p[bytes - 1] = static_cast<unsigned char>(i);
                cache.give(p, bytes);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(cache.cached_bytes(), cache.limit());
}

TEST(ArrayStorage, LargeArraysStartOnHugePagesAndSmallOnesDoNot) {
    Array large(DType::Float64, Shape{1'000'000});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data<double>()) % kHugePage, 0u);
    // Every element type goes through the same allocator.
    Array texts(DType::Text, Shape{100'000});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(texts.data<TextView>()) % kHugePage, 0u);
    Array small(DType::Float64, Shape{10});
    EXPECT_NE(small.data<double>(), nullptr);
}

TEST(ArrayStorage, NewArraysAreZeroedEvenOverAReusedBlock) {
    const std::int64_t n = 1'000'000;
    const void* first = nullptr;
    {
        Array dirty = Array::uninitialized(DType::Float64, Shape{n});
        first = dirty.data<double>();
        for (std::int64_t i = 0; i < n; ++i) dirty.data<double>()[i] = 7.0;
    }
    Array fresh(DType::Int64, Shape{n});
    // The cached block; the sanitizer's allocator holds a freed one back instead.
    if (!memory::kBlocksFromSanitizer) {
        EXPECT_EQ(static_cast<const void*>(fresh.data<std::int64_t>()), first);
    }
    std::int64_t nonzero = 0;
    for (std::int64_t i = 0; i < n; ++i) nonzero += fresh.data<std::int64_t>()[i] != 0;
    EXPECT_EQ(nonzero, 0);
}

#ifdef EXPRESSION_ADDRESS_SANITIZER
// A block the system cannot give is a MemoryError, which ASan's allocator allows only when
// told it may answer null (as scripts/sanitize tells it for the Python tests).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

// Large blocks are the sanitizer's own in its build: a touch past the end of an array's
// buffer or of a text byte block, or of either after it is freed, is reported. A mapped
// block of the cache has neither red zones nor a quarantine, so all of these would pass.
TEST(LargeBlockDeathTest, OverflowAndUseAfterFreeAreReported) {
    if (!memory::kBlocksFromSanitizer) GTEST_SKIP() << "only AddressSanitizer reports these";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::int64_t n = memory::kLargeBlockBytes / sizeof(double);
    EXPECT_DEATH(
        {
            Array a(DType::Float64, Shape{n});
            static_cast<volatile double*>(a.data<double>())[n] = 1.0;
        },
        "heap-buffer-overflow");
    EXPECT_DEATH(
        {
            const double* stale = Array(DType::Float64, Shape{n}).data<double>();
            std::printf("%f\n", static_cast<const volatile double*>(stale)[n / 2]);
        },
        "heap-use-after-free");
    // One text of a megabyte lies at the start of a large byte block of its own.
    const auto one_text = [] { return std::vector<std::string>{std::string(1 << 20, 'x')}; };
    EXPECT_DEATH(
        {
            Array a = Array::from_vector(one_text());
            const std::string_view text = a.data<TextView>()[0].view();
            const char* end = text.data() + a.text_bytes().own_bytes();
            std::printf("%d\n", static_cast<const volatile char*>(end)[0]);
        },
        "heap-buffer-overflow");
    EXPECT_DEATH(
        {
            std::string_view text = Array::from_vector(one_text()).data<TextView>()[0].view();
            std::printf("%d\n", static_cast<const volatile char*>(text.data())[0]);
        },
        "heap-use-after-free");
}

class AllocationLimit : public ::testing::Test {
protected:
    void TearDown() override { settings::reset(); }
};

TEST_F(AllocationLimit, RaisesBeforeAnyAllocation) {
    // Eight tebibytes could never be mapped: reaching the allocator would raise its own error.
    const std::int64_t huge = std::int64_t(1) << 40;
    try {
        Array a(DType::Float64, Shape{huge});
        FAIL() << "no MemoryError";
    } catch (const MemoryError& e) {
        EXPECT_NE(std::string(e.what()).find("ENGINES_EXPRESSION_MAX_ELEMENTS"), std::string::npos)
            << e.what();
    }
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(10));
    const std::size_t cached = memory::block_cache().cached_bytes();
    Array x(DType::Float64, Shape{10});
    EXPECT_THROW(
        map_binary<double>(Operand<double>(x), Operand<double>(Array(DType::Float64, Shape{11, 1})),
                           [](double a, double b) { return a + b; }),
        MemoryError);
    EXPECT_THROW(Array::uninitialized(DType::Float64, Shape{4, 4}), MemoryError);
    EXPECT_EQ(memory::block_cache().cached_bytes(), cached);
}

TEST_F(AllocationLimit, AllocationTheSystemCannotGiveIsAMemoryError) {
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(std::int64_t(1) << 62));
    try {
        Array a = Array::uninitialized(DType::Float64, Shape{std::int64_t(1) << 50});
        FAIL() << "no MemoryError";
    } catch (const MemoryError& e) {
        // The size check noted the build, so the failure names it.
        EXPECT_EQ(std::string(e.what()),
                  "Unable to allocate 1125899906842624 elements for an array: out of memory");
    }
    // A count past the address space raises the same way instead of wrapping around.
    EXPECT_THROW(Array::uninitialized(DType::Float64, Shape{std::int64_t(1) << 61}), MemoryError);
}

}  // namespace
}  // namespace expression
