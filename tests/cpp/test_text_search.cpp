// The linear substring search against the standard library's on every pair of short texts
// over a small alphabet (where periodic patterns and near-misses abound), and the offsets of
// repeated searches.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/text_search.hpp"

namespace expression {
namespace {

// Every text of up to `n` letters of "ab", shortest first.
std::vector<std::string> all_texts(std::size_t n) {
    std::vector<std::string> out{""};
    for (std::size_t first = 0; first < out.size(); ++first) {
        if (out[first].size() == n) continue;
        out.push_back(out[first] + 'a');
        out.push_back(out[first] + 'b');
    }
    return out;
}

void expect_like_std(std::string_view text, std::string_view pattern) {
    const text_search::Needle needle(pattern);
    for (std::size_t from = 0; from <= text.size() + 1; ++from)
        ASSERT_EQ(needle.find(text, from), text.find(pattern, from))
            << "find '" << pattern << "' in '" << text << "' from " << from;
    // A backward needle, and a forward one searching backward (preparing that plan itself).
    const text_search::Needle backward(pattern, text_search::Direction::Backward);
    ASSERT_EQ(backward.rfind(text), text.rfind(pattern))
        << "rfind '" << pattern << "' in '" << text << "'";
    ASSERT_EQ(needle.rfind(text), text.rfind(pattern))
        << "rfind '" << pattern << "' in '" << text << "' (forward needle)";
    ASSERT_EQ(backward.find(text), text.find(pattern))
        << "find '" << pattern << "' in '" << text << "' (backward needle)";
}

TEST(TextSearch, AgreesWithTheStandardSearchOnEveryShortPair) {
    const std::vector<std::string> texts = all_texts(9), patterns = all_texts(6);
    for (const std::string& t : texts)
        for (const std::string& p : patterns) expect_like_std(t, p);
}

TEST(TextSearch, AgreesOnLongerRandomTexts) {
    std::mt19937 rng(29);
    for (int round = 0; round < 3000; ++round) {
        const std::string_view alphabet = round % 3 == 0   ? "ab"
                                          : round % 3 == 1 ? "abc"
                                                           : "\x01\xff";
        auto draw = [&](std::size_t n) {
            std::string s;
            for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
            return s;
        };
        const std::string text = draw(rng() % 200);
        // A pattern cut from the text, so that matches occur, or drawn freely.
        std::string pattern = draw(1 + rng() % 12);
        if (round % 2 && !text.empty()) {
            const std::size_t at = rng() % text.size();
            pattern = text.substr(at, 1 + rng() % 40);
        }
        expect_like_std(text, pattern);
    }
}

TEST(TextSearch, RepeatedSearchesStepThroughEveryMatch) {
    const text_search::Needle needle("aba");
    std::vector<std::size_t> at;
    for (std::size_t p = needle.find("abababa"); p != text_search::npos;
         p = needle.find("abababa", p + 3))
        at.push_back(p);
    EXPECT_EQ(at, (std::vector<std::size_t>{0, 4}));
    EXPECT_TRUE(text_search::contains("straße", "aß"));
    EXPECT_FALSE(text_search::contains("", "a"));
    EXPECT_EQ(text_search::find("abc", ""), 0u);
    EXPECT_EQ(text_search::Needle("").rfind("abc"), 3u);
}

}  // namespace
}  // namespace expression
