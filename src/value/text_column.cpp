// The byte blocks of text arrays (TextBytes): filled front to back, never moved, shared by
// the arrays whose views point into them.
#include "expression/text_column.hpp"

#include <algorithm>
#include <string>

#include "expression/errors.hpp"
#include "expression/value.hpp"
#include "value/allocator.hpp"

namespace expression {

namespace {

// A block of the array allocator, given back when the last store holding it goes.
struct ByteBlock {
    char* bytes;
    std::size_t size;
    ByteBlock(std::size_t n) : bytes(static_cast<char*>(allocate_array_bytes(n))), size(n) {}
    ~ByteBlock() { free_array_bytes(bytes, size); }
    ByteBlock(const ByteBlock&) = delete;
    ByteBlock& operator=(const ByteBlock&) = delete;
};

// Blocks grow from a few hundred bytes (a small array's few long texts) to a few megabytes,
// doubling, so a column's texts take a handful of blocks and a short one wastes little.
constexpr std::size_t kFirstBlock = 256;
constexpr std::size_t kLargestGrowth = std::size_t(8) << 20;

// Owners past this count are found through a set rather than by a scan.
constexpr std::size_t kScannedOwners = 16;

}  // namespace

void TextView::raise_too_long(std::size_t n) {
    throw MemoryError("Unable to allocate " + std::to_string(n) +
                      " bytes for one text of a text array: over the " +
                      std::to_string(TextView::kMaxSize) + " bytes an element holds");
}

void TextBytes::grow(std::size_t n, bool exact) {
    std::size_t want = n;
    if (!exact) want = std::max(n, std::clamp(last_block_ * 2, kFirstBlock, kLargestGrowth));
    // A large block is mapped in whole huge pages: all of them are room.
    if (want >= memory::kLargeBlockBytes) want = memory::mapped_size(want);
    auto block = std::make_shared<const ByteBlock>(want);
    free_ = block->bytes;
    room_ = want;
    own_bytes_ += want;
    last_block_ = want;
    add(std::move(block));
}

void TextBytes::reserve(std::size_t n) {
    if (n > room_) grow(n, true);
}

void TextBytes::add(std::shared_ptr<const void> owner) {
    if (owners_.size() < kScannedOwners) {
        if (std::find(owners_.begin(), owners_.end(), owner) == owners_.end())
            owners_.push_back(std::move(owner));
        return;
    }
    if (index_.empty())
        for (const auto& o : owners_) index_.insert(o.get());
    if (index_.insert(owner.get()).second) owners_.push_back(std::move(owner));
}

void TextBytes::share(const TextBytes& other) {
    if (&other == this) return;
    for (const auto& o : other.owners_) add(o);
}

void TextBytes::keep(std::shared_ptr<const void> owner) {
    if (owner) add(std::move(owner));
}

}  // namespace expression
