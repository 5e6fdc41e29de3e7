// Draws come from getrandom(2), buffered per thread; a draw below n rejects the top values
// of the 64-bit range that would make some results likelier than others.
#include "host/random_text.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "expression/errors.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"

namespace expression::random_text {

namespace {

class SecureBytes {
public:
    std::uint64_t next64() {
        if (used_ + 8 > buffer_.size()) refill();
        std::uint64_t v;
        std::memcpy(&v, buffer_.data() + used_, 8);
        used_ += 8;
        return v;
    }

private:
    void refill() {
        std::size_t got = 0;
        while (got < buffer_.size()) {
            ssize_t n = getrandom(buffer_.data() + got, buffer_.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw RuntimeError(std::string("no secure random source: ") + std::strerror(errno));
            }
            got += std::size_t(n);
        }
        used_ = 0;
    }

    std::array<unsigned char, 512> buffer_{};
    std::size_t used_ = 512;
};

SecureBytes& secure_bytes() {
    thread_local SecureBytes bytes;
    return bytes;
}

}  // namespace

std::uint64_t uniform_below(std::uint64_t n) {
    // Values at or above the largest multiple of n are redrawn.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t limit = max - (max % n + 1) % n;
    while (true) {
        std::uint64_t r = secure_bytes().next64();
        if (r <= limit) return r % n;
    }
}

std::string generate_random_id(std::int64_t length, std::string_view characters) {
    if (length <= 0) return {};
    check_size(std::uint64_t(length), "a random text");
    const std::u32string set = utf8::decode(characters);
    if (set.empty()) throw IndexError("Cannot choose from an empty sequence");
    std::string out;
    out.reserve(std::size_t(length));
    for (std::int64_t i = 0; i < length; ++i) utf8::append(out, set[uniform_below(set.size())]);
    return out;
}

}  // namespace expression::random_text
