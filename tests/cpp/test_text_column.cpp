// The storage of text arrays: one 16-byte view per element (short texts wholly inside) over
// byte blocks the array's buffer keeps alive. The views' own invariants, the blocks' stability,
// and arrays built from another array's texts outliving it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expression/text_column.hpp"
#include "expression/value.hpp"
#include "host/utf8_points.hpp"
#include "test_support.hpp"
#include "value/vector_level.hpp"

namespace expression {
namespace {

using namespace testing;

int sign(int c) { return (c > 0) - (c < 0); }

// Texts around the 12 bytes a view holds inside and the 4 bytes of its prefix, ASCII and not.
const std::vector<std::string> kTexts = {
    "",
    "a",
    "abc",
    "abcd",
    "abcde",
    std::string("a\0b", 3),
    std::string("abcd\0", 5),
    "abcdefghijk",    // 11 bytes
    "abcdefghijkl",   // 12: the longest held inside
    "abcdefghijklm",  // 13: the shortest held outside
    "abcdefghijé",    // 12 bytes, the last two one character
    "abcdefghijké",   // 13 bytes: the character straddles the boundary
    "éééééé",         // 12 bytes of two-byte characters
    "ééééééé",        // 14
    "ÿ",
    "abcdefghijklmnopqrstuvwxyz",
    "abcdefghijklmnopqrstuvwxyA",
    std::string(1000, 'z'),
};

TEST(TextView, HoldsEveryTextAndOrdersAsItsBytes) {
    TextBytes first, second;
    std::vector<TextView> a, b;
    for (const std::string& s : kTexts) {
        a.push_back(first.store(s));
        b.push_back(second.store(s));
        EXPECT_EQ(a.back().view(), s);
        EXPECT_EQ(a.back().size(), s.size());
        EXPECT_EQ(a.back().is_inline(), s.size() <= TextView::kInline) << s;
        // A copy: a short text in the view itself, a long one in its store's block.
        EXPECT_NE(a.back().data(), s.data()) << s;
    }
    for (std::size_t i = 0; i < kTexts.size(); ++i)
        for (std::size_t j = 0; j < kTexts.size(); ++j) {
            const std::string_view x = kTexts[i], y = kTexts[j];
            EXPECT_EQ(a[i] == b[j], x == y) << i << " " << j;
            EXPECT_EQ(sign(compare(a[i], b[j])), sign(x.compare(y))) << i << " " << j;
            EXPECT_EQ(a[i] < b[j], x < y) << i << " " << j;
        }
}

TEST(TextView, AShortTextIsHeldAloneWhateverBytesFollowIt) {
    // Every length a view holds inside, read out of a longer buffer: the bytes past the text
    // never reach the view, which equals (and orders as) the text stored on its own.
    const std::string buffer =
        "\xC3\xA9"
        "bcdefghijklmnop\xFF\xFF";
    TextBytes bytes;
    for (std::size_t n = 0; n <= TextView::kInline; ++n) {
        const std::string alone = buffer.substr(0, n);
        const TextView in_buffer = bytes.store(std::string_view(buffer).substr(0, n));
        EXPECT_EQ(in_buffer.view(), alone) << n;
        EXPECT_EQ(in_buffer, bytes.store(alone)) << n;
        EXPECT_EQ(compare(in_buffer, bytes.store(alone)), 0) << n;
        if (n > 0) {
            EXPECT_NE(in_buffer, bytes.store(buffer.substr(0, n - 1))) << n;
        }
    }
}

TEST(TextView, SettlingKeepsTheCanonicalForm) {
    TextBytes bytes;
    // Thirteen bytes less a trailing NUL are held inside again, equal to the same text stored
    // short; a longer text stays outside.
    TextView t = bytes.store(std::string("abcdefghijkl\0", 13));
    std::size_t longest = 1;
    settle_text(t, longest);
    EXPECT_TRUE(t.is_inline());
    EXPECT_EQ(t, bytes.store("abcdefghijkl"));
    EXPECT_EQ(longest, 13u);  // the width as given
    TextView u = bytes.store(std::string("abcdefghijklmn\0\0", 16));
    settle_text(u, longest);
    EXPECT_FALSE(u.is_inline());
    EXPECT_EQ(u.view(), "abcdefghijklmn");
}

TEST(TextBytes, StoredBytesNeverMove) {
    TextBytes bytes;
    std::vector<std::string> texts;
    std::vector<TextView> views;
    for (int i = 0; i < 20000; ++i) {
        texts.push_back("a text long enough to leave the view " + std::to_string(i));
        views.push_back(bytes.store(texts.back()));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(views[i].view(), texts[i]) << i;
}

TEST(TextBytes, ReservedRoomTakesEveryStoreInOneBlock) {
    TextBytes bytes;
    const std::string text(40, 'x');
    bytes.reserve(100 * text.size());
    const std::size_t reserved = bytes.own_bytes();
    for (int i = 0; i < 100; ++i) bytes.store(text);
    EXPECT_EQ(bytes.own_bytes(), reserved);
}

TEST(TextBytes, SharedBytesOutliveTheirStore) {
    auto source = std::make_unique<TextBytes>();
    const TextView v = source->store("a text that lies in the source's block");
    TextBytes kept;
    kept.share(*source);
    kept.share(*source);  // once is enough; twice holds nothing more
    source.reset();
    EXPECT_EQ(v.view(), "a text that lies in the source's block");
}

TEST(TextBytes, ATextPastWhatAViewDescribesIsAMemoryError) {
    EXPECT_THROW(TextBytes::check_length(std::size_t(TextView::kMaxSize) + 1), MemoryError);
    EXPECT_NO_THROW(TextBytes::check_length(TextView::kMaxSize));
    // A view of such a text is refused too, before anything is read.
    const char* p = "x";
    EXPECT_THROW(TextView::pointing({p, std::size_t(TextView::kMaxSize) + 1}), MemoryError);
}

// Every array built from another's texts keeps their bytes: each expression is evaluated on a
// column (`X`) and on the same texts made by a function whose result is gone by the time the
// built array is read (`upper(X)` of upper-case texts). Run under AddressSanitizer, a view into
// a freed block is reported.
TEST(TextArrays, BuiltArraysOutliveTheArraysTheyCopiedFrom) {
    const Value column = Texts({"", "A", "ABCDEFGHIJK", "ABCDEFGHIJKL", "ABCDEFGHIJKLM",
                                "ÉABCDEFGHIJK", "ABCDEFGHIJÉ", "ABCDEFGHIJKÉ",
                                "A LONGER TEXT THAN ANY PREFIX HOLDS", "ABCDEFGHIJKLM"});
    const std::vector<std::string> shapes = {
        "@",
        "sort(@)",
        "sort(@, \"desc\")",
        "unique(@)",
        "flip(@)",
        "slice(@, 1, 8)",
        "slice(@, None, None, 3)",
        "roll(@, 3)",
        "repeat(@, 2)",
        "tile(@, 2)",
        "resize(@, 13)",
        "append(@, @)",
        "concatenate(@, @)",
        "insert(@, 2, @)",
        "delete(@, [0, 2])",
        "top(@, 4)",
        "bottom(@, 4)",
        "filter(@, @ != \"A\")",
        "where_np(@ == \"A\", @, \"ANOTHER TEXT LONGER THAN TWELVE\")",
        "where_np(@ == \"A\", \"ANOTHER TEXT LONGER THAN TWELVE\", @)",
        "shift(@, 2, \"A FILL LONGER THAN TWELVE BYTES\")",
        "map(@, @ == \"A\", \"A WRITE LONGER THAN TWELVE BYTES\")",
        "split(join(@, \"|\"), \"|\")",
        "upper(sort(@))",
        "strip(@)",
        "[@, @]",
    };
    for (const std::string& shape : shapes) {
        auto with = [&](const std::string& source) {
            std::string text = shape;
            for (std::size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, source);
            return text;
        };
        const std::string direct = expression_outcome(with("X"), {{"X", column}});
        EXPECT_EQ(direct.find("Error"), std::string::npos) << shape << ": " << direct;
        EXPECT_EQ(expression_outcome(with("upper(X)"), {{"X", column}}), direct) << shape;
    }
}

// Writes that put a longer text into a column keep it whole and leave every other element.
TEST(TextArrays, WritesThatGrowATextKeepEveryElement) {
    const std::vector<ExpressionCase> cases = {
        {"map(X, X == \"a\", \"a much longer text than the one it replaces\")",
         "<U43['a much longer text than the one it replaces', 'bb', 'a text held outside the "
         "view', 'a much longer text than the one it replaces']"},
        {"insert(X, 1, \"an inserted text longer than twelve\")",
         "<U35['a', 'an inserted text longer than twelve', 'bb', 'a text held outside the view', "
         "'a']"},
        {"shift(X, 1, \"a fill longer than the column is wide\")",
         "<U37['a fill longer than the column is wide', 'a', 'bb', 'a text held outside the "
         "view']"},
    };
    for (const ExpressionCase& c : cases) {
        const Value column = Texts({"a", "bb", "a text held outside the view", "a"});
        expect_outcome(expression_outcome(c.expression, {{"X", column}}), c.expected, c.expression);
    }
    // `map` writes into the column itself, which reads back whole.
    const Value column = Texts({"a", "a text held outside the view"});
    expression_outcome("map(X, X == \"a\", \"a much longer text than the one it replaces\")",
                       {{"X", column}});
    EXPECT_EQ(describe(column),
              "<U43['a much longer text than the one it replaces', 'a text held outside the "
              "view']");
}

// Texts as UCS4 rows, the way a NumPy `<U` array is written, and back: every piece at every
// place around the 16-byte and 16-unit blocks the reader and the writer may take at once.
TEST(Utf8Points, ReadsWellFormedTextsAndRefusesTheRest) {
    const std::vector<std::string> pieces = {"a",
                                             "é",
                                             "ß\x7f",
                                             "\xdf\xbf",
                                             "中",
                                             "\xef\xbf\xbf",
                                             "😀",
                                             "\xf4\x8f\xbf\xbf",
                                             std::string(1, '\0')};
    for (const std::string& pad : {std::string("a"), std::string("ç")})
        for (std::size_t at = 0; at < 40; ++at)
            for (const std::string& piece : pieces) {
                std::string s;
                while (utf8_length(s) < at) s += pad;
                s += piece + pad + pad;
                const std::u32string want = utf8::decode(s);
                std::vector<std::uint32_t> row(want.size() + 1, 7);
                ASSERT_EQ(utf8::read_points(s, row.data(), want.size()), want.size()) << s;
                EXPECT_EQ(std::u32string(row.begin(), row.end() - 1), want) << s;
                EXPECT_EQ(row.back(), 7u) << s;  // nothing past the text
                EXPECT_EQ(utf8_length(s), want.size()) << s;
                EXPECT_EQ(utf8::read_points(s, row.data(), want.size() - 1), utf8::kNoRoom) << s;
                // Measured first, as a str is made in its kind, then read into its units.
                const char32_t widest = *std::max_element(want.begin(), want.end());
                const utf8::PointsKind kind = utf8::measure_points(s);
                EXPECT_EQ(kind.points, want.size()) << s;
                EXPECT_EQ(kind.widest, widest < 0x80      ? 0x7Fu
                                       : widest < 0x100   ? 0xFFu
                                       : widest < 0x10000 ? 0xFFFFu
                                                          : 0x10FFFFu)
                    << s;
                std::vector<std::uint8_t> bytes(want.size() + 1, 7);
                std::vector<std::uint16_t> pairs(want.size() + 1, 7);
                const std::size_t one = utf8::read_points(s, bytes.data(), want.size());
                const std::size_t two = utf8::read_points(s, pairs.data(), want.size());
                EXPECT_EQ(one, widest < 0x100 ? want.size() : utf8::kIllFormed) << s;
                EXPECT_EQ(two, widest < 0x10000 ? want.size() : utf8::kIllFormed) << s;
                if (one == want.size())
                    EXPECT_EQ(std::u32string(bytes.begin(), bytes.end() - 1), want) << s;
                if (two == want.size())
                    EXPECT_EQ(std::u32string(pairs.begin(), pairs.end() - 1), want) << s;
                EXPECT_EQ(bytes.back(), 7u) << s;
                EXPECT_EQ(pairs.back(), 7u) << s;
                // And back: the UTF-8 of the code points, as a `<U` row is read.
                ASSERT_EQ(utf8::points_size(row.data(), want.size()), s.size()) << s;
                std::string back(s.size(), '?');
                utf8::write_points(row.data(), want.size(), s.size(), back.data());
                EXPECT_EQ(back, s);
                // The same from a str's one- or two-byte units, where its characters fit them.
                const auto from_units = [&](const auto* units) {
                    ASSERT_EQ(utf8::points_size(units, want.size()), s.size()) << s;
                    std::string narrow(s.size(), '?');
                    utf8::write_points(units, want.size(), s.size(), narrow.data());
                    EXPECT_EQ(narrow, s);
                };
                if (one == want.size()) from_units(bytes.data());
                if (two == want.size()) from_units(pairs.data());
            }
    // A lone surrogate among two-byte units, at every place around the blocks read at once.
    for (std::size_t at = 0; at < 40; ++at)
        for (const std::uint16_t lone : {0xD800, 0xDBFF, 0xDC00, 0xDFFF}) {
            std::vector<std::uint16_t> units(at, 0xE7);  // ç
            units.push_back(lone);
            units.push_back('a');
            EXPECT_EQ(utf8::points_size(units.data(), units.size()), SIZE_MAX) << at;
        }
    // Overlong forms, surrogates, past U+10FFFF, cut sequences, stray continuation bytes.
    const std::vector<std::string> bad = {
        "\x80",     "\xc0\x80",         "\xc1\xbf",         "\xc3",
        "\xc3(",    "\xc3\xa9\xa9",     "\xe0\x80\x80",     "\xed\xa0\x80",
        "\xe4\xb8", "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
        "\xff",     "\xf0\x9f\x98"};
    for (const std::string& pad : {std::string("a"), std::string("ç")})
        for (std::size_t at = 0; at < 40; ++at)
            for (const std::string& piece : bad) {
                for (const std::string& after : {std::string(), pad + pad}) {
                    std::string s;
                    while (utf8_length(s) < at) s += pad;
                    s += piece + after;
                    std::vector<std::uint32_t> row(s.size());
                    EXPECT_EQ(utf8::read_points(s, row.data(), s.size()), utf8::kIllFormed) << s;
                    std::vector<std::uint8_t> bytes(s.size());
                    std::vector<std::uint16_t> pairs(s.size());
                    EXPECT_EQ(utf8::read_points(s, bytes.data(), s.size()), utf8::kIllFormed) << s;
                    EXPECT_EQ(utf8::read_points(s, pairs.data(), s.size()), utf8::kIllFormed) << s;
                }
            }
}

}  // namespace
}  // namespace expression

// The plain-loop runs of the tests set EXPRESSION_VECTOR_LEVEL=0: they must really take the
// plain loops, or they test the wide ones twice.
TEST(TextBytes, VectorLevelFollowsItsCap) {
#if EXPRESSION_VECTOR_CLONES
    const char* cap = std::getenv("EXPRESSION_VECTOR_LEVEL");
    if (cap && std::string_view(cap) == "0") EXPECT_EQ(expression::detail::vector_level(), 0);
    EXPECT_LE(expression::detail::vector_level(), 2);
#else
    GTEST_SKIP() << "built without the vector clones";
#endif
}
