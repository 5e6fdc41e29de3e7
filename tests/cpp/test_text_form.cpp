// Text forms against their oracles: Python's repr of floats (a fixture written by
// data/make_float_repr.py), NumPy 1.24's printing of arrays (a table written by
// data/make_text_form_table.py) and Python's str/repr/type of every other kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "expression/errors.hpp"
#include "value/text_form.hpp"

using namespace expression;

namespace {

// The two ends of int64 also test column width: the minimum takes 20 characters and the maximum
// 19, so in an array holding both, the maximum is padded with one extra space.
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The elements are bytes, yet the array is a bool one: 1 prints as `True` and 0 as `False`.
// `std::vector<bool>` would not do as a source, since it packs bits and has no plain element
// storage.
Array B(std::vector<std::uint8_t> v) { return Array::from_vector(std::move(v)); }
Array I(std::vector<std::int64_t> v) { return Array::from_vector(std::move(v)); }
Array F(std::vector<double> v) { return Array::from_vector(std::move(v)); }
// Texts are UTF-8. The width in the printed dtype is that of the longest text in characters before
// escaping: "back\slash" gives `<U10`, while a newline, a tab and a carriage return count as
// three.
Array T(std::vector<std::string> v) { return Array::from_vector(std::move(v)); }
// The dtype is stated and not left to the elements, so thirty equal texts still make an array that
// prints `dtype=object`. The span only borrows `v`, which lives until the call returns.
Array O(std::vector<Value> v) {
    return Array::from_values(std::span<const Value>(v), DType::Object);
}
// The new shape must hold as many elements as `a`, as when 24 elements become {2, 3, 4}. The
// argument itself keeps its own shape.
Array R(const Array& a, Shape s) { return a.reshaped(std::move(s)); }

// A step other than 1 widens the numbers without adding elements: 60 elements with step 1000 end
// at 59000, five characters each, which makes a row of 20 wrap while the array is still printed in
// full. `n` sizes the vector, so it must not be negative.
Array arange_i(std::int64_t n, std::int64_t step = 1) {
    std::vector<std::int64_t> v(n);
    for (std::int64_t i = 0; i < n; ++i) v[i] = i * step;
    return I(std::move(v));
}
// Each element is one product and not a running sum, so rounding errors do not build up. Element 3
// at scale 1.1 is 3.3000000000000003, which the array form rounds to 3.3.
Array arange_f(std::int64_t n, double scale) {
    std::vector<double> v(n);
    for (std::int64_t i = 0; i < n; ++i) v[i] = double(i) * scale;
    return F(std::move(v));
}
// a[::-1], a[::k] and a.T as views over the same buffer.
Array flipped(const Array& a) {
    // Takes a one-dimensional array with at least one element. The view starts at the last element
    // and walks back: for {1, 20, 300} the offset moves on by two strides, the stride changes
    // sign, and the elements read 300, 20, 1. With no elements the offset would fall one stride
    // before the start.
    std::int64_t n = a.shape()[0], s = a.strides()[0];
    return Array(a.buffer(), a.dtype(), {n}, {-s}, a.offset() + (n - 1) * s);
}
Array stepped(const Array& a, std::int64_t k) {
    // The length is n / k rounded up, because the first element is always taken: 10 elements with
    // k = 3 give (10 + 3 - 1) / 3 = 4, the indices 0, 3, 6 and 9. Plain division would give 3 and
    // lose the last one. `k` must be positive.
    return Array(a.buffer(), a.dtype(), {(a.shape()[0] + k - 1) / k}, {a.strides()[0] * k},
                 a.offset());
}
// Swaps the two lengths together with their strides and moves no element, so `a` must have two
// dimensions. The values 0 to 5 as {2, 3} then read as the rows 0 3, 1 4 and 2 5, which comes out
// right only if the printer follows the strides and not the buffer's order.
Array transposed(const Array& a) {
    return Array(a.buffer(), a.dtype(), {a.shape()[1], a.shape()[0]},
                 {a.strides()[1], a.strides()[0]}, a.offset());
}
// Makes an array without dimensions, whose str is that of its element while its repr uses the
// array's number format: 0.1 + 0.2 gives `0.30000000000000004` as str but `array(0.3)` as repr,
// and 1.0 gives `1.0` but `array(1.)`.
Array zero_d(const Value& v) {
    // An empty shape means one element, not none, which is why flat index 0 can be written next.
    Array a(dtype_of_value(v), Shape{});
    a.set_flat(0, v);
    return a;
}

// Fixtures are looked up beside this source, through the path the compiler was given for it. If
// that path is relative, it is resolved against the directory the tests run in.
std::filesystem::path data_dir() { return std::filesystem::path(__FILE__).parent_path() / "data"; }

// A parse-tree handle for printing only: the text forms never look inside a node.
Value some_node() {
    // Static, so the address stays valid after the function returns and handles from separate
    // calls point to the same place.
    static int dummy = 0;
    // The deleter does nothing because `dummy` is not on the heap; the default one would try to
    // free a static variable when the last handle goes.
    std::shared_ptr<const void> owner(&dummy, [](const void*) {});
    // This shared_ptr shares the owner's count but carries a different pointer. No `Tree` lives at
    // that address, so the pointer may be passed around but never dereferenced; a formatter given
    // to `set_node_text_form` must ignore its argument while such a node is printed.
    return Value::node(std::shared_ptr<const Tree>(owner, reinterpret_cast<const Tree*>(&dummy)));
}

}  // namespace

// Each fixture entry is a double's 64 bits in hexadecimal followed by the expected text. Going
// through the bits avoids parsing a decimal, so the value tested is exactly the one the fixture
// was made from.
TEST(TextFormFloatRepr, MatchesPythonOnFixture) {
    std::ifstream in(data_dir() / "float_repr.txt");
    // An ASSERT, since without the file there is nothing to compare and the rest of the test has
    // no meaning.
    ASSERT_TRUE(in) << "missing fixture " << (data_dir() / "float_repr.txt");
    std::string hex, expected;
    int count = 0, failures = 0;
    // Entries are split at whitespace, which works because a float's repr contains none. The loop
    // ends at the end of the file or at the first incomplete pair.
    while (in >> hex >> expected) {
        // The hexadecimal digits are read as an integer and its bits reinterpreted, not converted:
        // 3ff8000000000000 becomes 1.5.
        double d = std::bit_cast<double>(std::uint64_t(std::stoull(hex, nullptr, 16)));
        std::string got = float_repr(d);
        // The count goes up only on a mismatch, because `&&` skips its right side otherwise. The
        // first 20 mismatches are reported one by one; later ones are only counted, so a broad
        // failure does not flood the log.
        if (got != expected && ++failures <= 20)
            ADD_FAILURE() << hex << ": " << got << " != " << expected;
        ++count;
    }
    // Keeps an empty or cut-off fixture from passing: with no entries read, `failures` would be 0
    // as well.
    EXPECT_GT(count, 5000);
    EXPECT_EQ(failures, 0);
}

// Covers both array forms at the points where the layout changes. Arrays of 100 elements are
// printed whole and those of 2000 are shortened to three items at each end of every dimension
// longer than six: {2, 1000} keeps both rows but shortens each, while {1000, 2} drops rows and
// keeps both columns. Widths come from the items shown, and all of them share one width.
TEST(TextFormArray, MatchesNumPy) {
    // Both texts are written out because neither follows from the other by swapping separators.
    // The repr spends room on commas and on the `array(` indent, so lines break elsewhere: the
    // numbers 0 to 99 put 24 on the first line of the str and 17 on that of the repr.
    struct Case {
        Array array;
        std::string str, repr;
    };
    // Float cases sit on both sides of the switch to exponents: 99999999 stays fixed and 1e8 does
    // not; {1, 1000} stays fixed and {1, 1001} does not, as the largest is then more than 1000
    // times the smallest. One format serves the whole array, so 1e100 forces three exponent digits
    // on its neighbour, `1.e-005`, and `nan` is padded to the common width. The repr leaves out
    // the dtype for filled bool, int64 and float64 arrays but names it for empty ones, adding the
    // shape when there is more than one dimension.
    const std::vector<Case> cases = {
        {B({1, 0}), "[ True False]", "array([ True, False])"},
        {B({1}), "[ True]", "array([ True])"},
        {R(B({1, 0, 0, 1}), {2, 2}), "[[ True False]\n [False  True]]",
         "array([[ True, False],\n       [False,  True]])"},
        {zero_d(Value::boolean(true, true)), "True", "array(True)"},
        {B({}), "[]", "array([], dtype=bool)"},
        {I({1, 2, 3}), "[1 2 3]", "array([1, 2, 3])"},
        {I({-5, 100, 7}), "[ -5 100   7]", "array([ -5, 100,   7])"},
        {I({I64_MIN, I64_MAX}), "[-9223372036854775808  9223372036854775807]",
         "array([-9223372036854775808,  9223372036854775807])"},
        {arange_i(100),
         "[ 0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n 24 25 26 27 "
         "28 29 30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47\n 48 49 50 51 52 53 54 55 56 "
         "57 58 59 60 61 62 63 64 65 66 67 68 69 70 71\n 72 73 74 75 76 77 78 79 80 81 82 83 84 85 "
         "86 87 88 89 90 91 92 93 94 95\n 96 97 98 99]",
         "array([ 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16,\n       17, "
         "18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,\n       34, 35, 36, 37, "
         "38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50,\n       51, 52, 53, 54, 55, 56, 57, "
         "58, 59, 60, 61, 62, 63, 64, 65, 66, 67,\n       68, 69, 70, 71, 72, 73, 74, 75, 76, 77, "
         "78, 79, 80, 81, 82, 83, 84,\n       85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, "
         "98, 99])"},
        {arange_i(2000), "[   0    1    2 ... 1997 1998 1999]",
         "array([   0,    1,    2, ..., 1997, 1998, 1999])"},
        {R(arange_i(24), {2, 3, 4}),
         "[[[ 0  1  2  3]\n  [ 4  5  6  7]\n  [ 8  9 10 11]]\n\n [[12 13 14 15]\n  [16 17 18 19]\n "
         " [20 21 22 23]]]",
         "array([[[ 0,  1,  2,  3],\n        [ 4,  5,  6,  7],\n        [ 8,  9, 10, 11]],\n\n     "
         "  [[12, 13, 14, 15],\n        [16, 17, 18, 19],\n        [20, 21, 22, 23]]])"},
        {R(arange_i(2000), {2, 1000}),
         "[[   0    1    2 ...  997  998  999]\n [1000 1001 1002 ... 1997 1998 1999]]",
         "array([[   0,    1,    2, ...,  997,  998,  999],\n       [1000, 1001, 1002, ..., 1997, "
         "1998, 1999]])"},
        {R(arange_i(2000), {1000, 2}),
         "[[   0    1]\n [   2    3]\n [   4    5]\n ...\n [1994 1995]\n [1996 1997]\n [1998 "
         "1999]]",
         "array([[   0,    1],\n       [   2,    3],\n       [   4,    5],\n       ...,\n       "
         "[1994, 1995],\n       [1996, 1997],\n       [1998, 1999]])"},
        {R(arange_i(2500), {50, 50}),
         "[[   0    1    2 ...   47   48   49]\n [  50   51   52 ...   97   98   99]\n [ 100  101  "
         "102 ...  147  148  149]\n ...\n [2350 2351 2352 ... 2397 2398 2399]\n [2400 2401 2402 "
         "... 2447 2448 2449]\n [2450 2451 2452 ... 2497 2498 2499]]",
         "array([[   0,    1,    2, ...,   47,   48,   49],\n       [  50,   51,   52, ...,   97,  "
         " 98,   99],\n       [ 100,  101,  102, ...,  147,  148,  149],\n       ...,\n       "
         "[2350, 2351, 2352, ..., 2397, 2398, 2399],\n       [2400, 2401, 2402, ..., 2447, 2448, "
         "2449],\n       [2450, 2451, 2452, ..., 2497, 2498, 2499]])"},
        {R(arange_i(3000), {10, 10, 30}),
         "[[[   0    1    2 ...   27   28   29]\n  [  30   31   32 ...   57   58   59]\n  [  60   "
         "61   62 ...   87   88   89]\n  ...\n  [ 210  211  212 ...  237  238  239]\n  [ 240  241  "
         "242 ...  267  268  269]\n  [ 270  271  272 ...  297  298  299]]\n\n [[ 300  301  302 ... "
         " 327  328  329]\n  [ 330  331  332 ...  357  358  359]\n  [ 360  361  362 ...  387  388  "
         "389]\n  ...\n  [ 510  511  512 ...  537  538  539]\n  [ 540  541  542 ...  567  568  "
         "569]\n  [ 570  571  572 ...  597  598  599]]\n\n [[ 600  601  602 ...  627  628  629]\n  "
         "[ 630  631  632 ...  657  658  659]\n  [ 660  661  662 ...  687  688  689]\n  ...\n  [ "
         "810  811  812 ...  837  838  839]\n  [ 840  841  842 ...  867  868  869]\n  [ 870  871  "
         "872 ...  897  898  899]]\n\n ...\n\n [[2100 2101 2102 ... 2127 2128 2129]\n  [2130 2131 "
         "2132 ... 2157 2158 2159]\n  [2160 2161 2162 ... 2187 2188 2189]\n  ...\n  [2310 2311 "
         "2312 ... 2337 2338 2339]\n  [2340 2341 2342 ... 2367 2368 2369]\n  [2370 2371 2372 ... "
         "2397 2398 2399]]\n\n [[2400 2401 2402 ... 2427 2428 2429]\n  [2430 2431 2432 ... 2457 "
         "2458 2459]\n  [2460 2461 2462 ... 2487 2488 2489]\n  ...\n  [2610 2611 2612 ... 2637 "
         "2638 2639]\n  [2640 2641 2642 ... 2667 2668 2669]\n  [2670 2671 2672 ... 2697 2698 "
         "2699]]\n\n [[2700 2701 2702 ... 2727 2728 2729]\n  [2730 2731 2732 ... 2757 2758 2759]\n "
         " [2760 2761 2762 ... 2787 2788 2789]\n  ...\n  [2910 2911 2912 ... 2937 2938 2939]\n  "
         "[2940 2941 2942 ... 2967 2968 2969]\n  [2970 2971 2972 ... 2997 2998 2999]]]",
         "array([[[   0,    1,    2, ...,   27,   28,   29],\n        [  30,   31,   32, ...,   "
         "57,   58,   59],\n        [  60,   61,   62, ...,   87,   88,   89],\n        ...,\n     "
         "   [ 210,  211,  212, ...,  237,  238,  239],\n        [ 240,  241,  242, ...,  267,  "
         "268,  269],\n        [ 270,  271,  272, ...,  297,  298,  299]],\n\n       [[ 300,  301, "
         " 302, ...,  327,  328,  329],\n        [ 330,  331,  332, ...,  357,  358,  359],\n      "
         "  [ 360,  361,  362, ...,  387,  388,  389],\n        ...,\n        [ 510,  511,  512, "
         "...,  537,  538,  539],\n        [ 540,  541,  542, ...,  567,  568,  569],\n        [ "
         "570,  571,  572, ...,  597,  598,  599]],\n\n       [[ 600,  601,  602, ...,  627,  628, "
         " 629],\n        [ 630,  631,  632, ...,  657,  658,  659],\n        [ 660,  661,  662, "
         "...,  687,  688,  689],\n        ...,\n        [ 810,  811,  812, ...,  837,  838,  "
         "839],\n        [ 840,  841,  842, ...,  867,  868,  869],\n        [ 870,  871,  872, "
         "...,  897,  898,  899]],\n\n       ...,\n\n       [[2100, 2101, 2102, ..., 2127, 2128, "
         "2129],\n        [2130, 2131, 2132, ..., 2157, 2158, 2159],\n        [2160, 2161, 2162, "
         "..., 2187, 2188, 2189],\n        ...,\n        [2310, 2311, 2312, ..., 2337, 2338, "
         "2339],\n        [2340, 2341, 2342, ..., 2367, 2368, 2369],\n        [2370, 2371, 2372, "
         "..., 2397, 2398, 2399]],\n\n       [[2400, 2401, 2402, ..., 2427, 2428, 2429],\n        "
         "[2430, 2431, 2432, ..., 2457, 2458, 2459],\n        [2460, 2461, 2462, ..., 2487, 2488, "
         "2489],\n        ...,\n        [2610, 2611, 2612, ..., 2637, 2638, 2639],\n        [2640, "
         "2641, 2642, ..., 2667, 2668, 2669],\n        [2670, 2671, 2672, ..., 2697, 2698, "
         "2699]],\n\n       [[2700, 2701, 2702, ..., 2727, 2728, 2729],\n        [2730, 2731, "
         "2732, ..., 2757, 2758, 2759],\n        [2760, 2761, 2762, ..., 2787, 2788, 2789],\n      "
         "  ...,\n        [2910, 2911, 2912, ..., 2937, 2938, 2939],\n        [2940, 2941, 2942, "
         "..., 2967, 2968, 2969],\n        [2970, 2971, 2972, ..., 2997, 2998, 2999]]])"},
        {R(arange_i(60, 1000), {3, 20}),
         "[[    0  1000  2000  3000  4000  5000  6000  7000  8000  9000 10000 11000\n  12000 13000 "
         "14000 15000 16000 17000 18000 19000]\n [20000 21000 22000 23000 24000 25000 26000 27000 "
         "28000 29000 30000 31000\n  32000 33000 34000 35000 36000 37000 38000 39000]\n [40000 "
         "41000 42000 43000 44000 45000 46000 47000 48000 49000 50000 51000\n  52000 53000 54000 "
         "55000 56000 57000 58000 59000]]",
         "array([[    0,  1000,  2000,  3000,  4000,  5000,  6000,  7000,  8000,\n         9000, "
         "10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000,\n        18000, 19000],\n       "
         "[20000, 21000, 22000, 23000, 24000, 25000, 26000, 27000, 28000,\n        29000, 30000, "
         "31000, 32000, 33000, 34000, 35000, 36000, 37000,\n        38000, 39000],\n       [40000, "
         "41000, 42000, 43000, 44000, 45000, 46000, 47000, 48000,\n        49000, 50000, 51000, "
         "52000, 53000, 54000, 55000, 56000, 57000,\n        58000, 59000]])"},
        {zero_d(Value::integer(5, true)), "5", "array(5)"},
        {I({}), "[]", "array([], dtype=int64)"},
        {flipped(I({1, 20, 300})), "[300  20   1]", "array([300,  20,   1])"},
        {stepped(arange_i(10), 3), "[0 3 6 9]", "array([0, 3, 6, 9])"},
        {transposed(R(arange_i(6), {2, 3})), "[[0 3]\n [1 4]\n [2 5]]",
         "array([[0, 3],\n       [1, 4],\n       [2, 5]])"},
        {F({1, 2}), "[1. 2.]", "array([1., 2.])"},
        {F({1, 2.5}), "[1.  2.5]", "array([1. , 2.5])"},
        {F({-1.5, 2.25, 3}), "[-1.5   2.25  3.  ]", "array([-1.5 ,  2.25,  3.  ])"},
        {F({0.1, 0.1 + 0.2}), "[0.1 0.3]", "array([0.1, 0.3])"},
        {F({1.0 / 3, 2.0 / 3}), "[0.33333333 0.66666667]", "array([0.33333333, 0.66666667])"},
        {F({123456.789, 0.5}), "[1.23456789e+05 5.00000000e-01]",
         "array([1.23456789e+05, 5.00000000e-01])"},
        {F({99999999.0}), "[99999999.]", "array([99999999.])"},
        {F({1e8, 1}), "[1.e+08 1.e+00]", "array([1.e+08, 1.e+00])"},
        {F({1e16}), "[1.e+16]", "array([1.e+16])"},
        {F({1e-4, 1}), "[1.e-04 1.e+00]", "array([1.e-04, 1.e+00])"},
        {F({1e-5, 1}), "[1.e-05 1.e+00]", "array([1.e-05, 1.e+00])"},
        {F({1, 1000}), "[   1. 1000.]", "array([   1., 1000.])"},
        {F({1, 1001}), "[1.000e+00 1.001e+03]", "array([1.000e+00, 1.001e+03])"},
        {F({1e100, 1e-5}), "[1.e+100 1.e-005]", "array([1.e+100, 1.e-005])"},
        {F({1.5e-5, 1.25e-7}), "[1.50e-05 1.25e-07]", "array([1.50e-05, 1.25e-07])"},
        {F({0.001953125, 1}), "[0.00195312 1.        ]", "array([0.00195312, 1.        ])"},
        {F({9007199254740993.0}), "[9.00719925e+15]", "array([9.00719925e+15])"},
        {F({0.9999999999, 5e-5}), "[1.e+00 5.e-05]", "array([1.e+00, 5.e-05])"},
        {F({9.9999999999, 1}), "[10.  1.]", "array([10.,  1.])"},
        {F({5e-324}), "[5.e-324]", "array([5.e-324])"},
        {F({1.7976931348623157e308, 1}), "[1.79769313e+308 1.00000000e+000]",
         "array([1.79769313e+308, 1.00000000e+000])"},
        {F({1e23}), "[1.e+23]", "array([1.e+23])"},
        {F({0, -0.0}), "[ 0. -0.]", "array([ 0., -0.])"},
        {F({0}), "[0.]", "array([0.])"},
        {F({NAN, 1}), "[nan  1.]", "array([nan,  1.])"},
        {F({NAN, -INFINITY, 1.5}), "[ nan -inf  1.5]", "array([ nan, -inf,  1.5])"},
        {F({NAN, INFINITY}), "[nan inf]", "array([nan, inf])"},
        {F({-INFINITY}), "[-inf]", "array([-inf])"},
        {F({NAN, 1e-7, 12345.5}), "[        nan 1.00000e-07 1.23455e+04]",
         "array([        nan, 1.00000e-07, 1.23455e+04])"},
        {F({INFINITY, 1e20, -3}), "[    inf  1.e+20 -3.e+00]",
         "array([    inf,  1.e+20, -3.e+00])"},
        {arange_f(30, 1.1),
         "[ 0.   1.1  2.2  3.3  4.4  5.5  6.6  7.7  8.8  9.9 11.  12.1 13.2 14.3\n 15.4 16.5 17.6 "
         "18.7 19.8 20.9 22.  23.1 24.2 25.3 26.4 27.5 28.6 29.7\n 30.8 31.9]",
         "array([ 0. ,  1.1,  2.2,  3.3,  4.4,  5.5,  6.6,  7.7,  8.8,  9.9, 11. ,\n       12.1, "
         "13.2, 14.3, 15.4, 16.5, 17.6, 18.7, 19.8, 20.9, 22. , 23.1,\n       24.2, 25.3, 26.4, "
         "27.5, 28.6, 29.7, 30.8, 31.9])"},
        {arange_f(2000, 0.5), "[0.000e+00 5.000e-01 1.000e+00 ... 9.985e+02 9.990e+02 9.995e+02]",
         "array([0.000e+00, 5.000e-01, 1.000e+00, ..., 9.985e+02, 9.990e+02,\n       9.995e+02])"},
        {R(F({1.5, 2, 3, 4}), {2, 2}), "[[1.5 2. ]\n [3.  4. ]]",
         "array([[1.5, 2. ],\n       [3. , 4. ]])"},
        {R(F({1e-9, 2, 3, 4}), {2, 2}), "[[1.e-09 2.e+00]\n [3.e+00 4.e+00]]",
         "array([[1.e-09, 2.e+00],\n       [3.e+00, 4.e+00]])"},
        {zero_d(Value::floating(1.5, true)), "1.5", "array(1.5)"},
        {zero_d(Value::floating(1.0, true)), "1.0", "array(1.)"},
        {zero_d(Value::floating(0.1 + 0.2, true)), "0.30000000000000004", "array(0.3)"},
        {F({}), "[]", "array([], dtype=float64)"},
        {Array(DType::Float64, {0, 3}), "[]", "array([], shape=(0, 3), dtype=float64)"},
        {Array(DType::Int64, {2, 0}), "[]", "array([], shape=(2, 0), dtype=int64)"},
        {T({"a", "bc"}), "['a' 'bc']", "array(['a', 'bc'], dtype='<U2')"},
        {T({"it's", "say \"hi\"", "both ' \""}), "[\"it's\" 'say \"hi\"' 'both \\' \"']",
         "array([\"it's\", 'say \"hi\"', 'both \\' \"'], dtype='<U8')"},
        {T({"caf\u00e9", "\n\t\r", std::string("\0\x7f", 2), "back\\slash"}),
         "['café' '\\n\\t\\r' '\\x00\\x7f' 'back\\\\slash']",
         "array(['café', '\\n\\t\\r', '\\x00\\x7f', 'back\\\\slash'], dtype='<U10')"},
        {T({"\u200b", "\u00a0", "\u00ad", "\U0001F600", "\u0378", "\U0001E030", "\u2028", "\ue000",
            " "}),
         "['\\u200b' '\\xa0' '\\xad' '😀' '\\u0378' '\\U0001e030' '\\u2028' '\\ue000' ' ']",
         "array(['\\u200b', '\\xa0', '\\xad', '😀', '\\u0378', '\\U0001e030', '\\u2028',\n       "
         "'\\ue000', ' '], dtype='<U1')"},
        {T({""}), "['']", "array([''], dtype='<U1')"},
        {T({"Ω" + std::string(30, 'x'), "ü" + std::string(30, 'y'), "z"}),
         "['Ωxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' 'üyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy' 'z']",
         "array(['Ωxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx',\n       'üyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy', "
         "'z'], dtype='<U31')"},
        {R(T({"a", "b", "cc", "d"}), {2, 2}), "[['a' 'b']\n ['cc' 'd']]",
         "array([['a', 'b'],\n       ['cc', 'd']], dtype='<U2')"},
        {zero_d(Value::text("a", true)), "a", "array('a', dtype='<U1')"},
        {T({}), "[]", "array([], dtype='<U1')"},
        {O({Value(), Value::integer(1), Value::text("a")}), "[None 1 'a']",
         "array([None, 1, 'a'], dtype=object)"},
        {O({Value()}), "[None]", "array([None], dtype=object)"},
        {O({Value::floating(1.5), Value::boolean(true), Value(), Value::floating(1e16)}),
         "[1.5 True None 1e+16]", "array([1.5, True, None, 1e+16], dtype=object)"},
        {O({Value::floating(1.5, true), Value::integer(2, true), Value::text("b", true)}),
         "[1.5 2 'b']", "array([1.5, 2, 'b'], dtype=object)"},
        {O({Value::list({Value::integer(1), Value::integer(2)}),
            Value::tuple({Value::integer(1)})}),
         "[list([1, 2]) (1,)]", "array([list([1, 2]), (1,)], dtype=object)"},
        {O({Value::array(I({1, 2})), Value::array(I({3}))}), "[array([1, 2]) array([3])]",
         "array([array([1, 2]), array([3])], dtype=object)"},
        {O({Value::array(R(arange_i(4), {2, 2})), Value::integer(1)}),
         "[array([[0, 1],\n        [2, 3]]) 1]",
         "array([array([[0, 1],\n              [2, 3]]), 1], dtype=object)"},
        {O({Value::array(T({"a"})), Value::array(F({}))}),
         "[array(['a'], dtype='<U1') array([], dtype=float64)]",
         "array([array(['a'], dtype='<U1'), array([], dtype=float64)], dtype=object)"},
        {O(std::vector<Value>(30, Value::text("abc"))),
         "['abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc'\n 'abc' 'abc' "
         "'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc' 'abc'\n 'abc' 'abc' 'abc' 'abc' "
         "'abc' 'abc']",
         "array(['abc', 'abc', 'abc', 'abc', 'abc', 'abc', 'abc', 'abc', 'abc',\n       'abc', "
         "'abc', 'abc', 'abc', 'abc', 'abc', 'abc', 'abc', 'abc',\n       'abc', 'abc', 'abc', "
         "'abc', 'abc', 'abc', 'abc', 'abc', 'abc',\n       'abc', 'abc', 'abc'], dtype=object)"},
        {zero_d(Value()), "None", "array(None, dtype=object)"},
        {O({}), "[]", "array([], dtype=object)"},
    };
    // A failure names its case by position, counted from 0 in the table, so inserting a case
    // shifts the numbers of those after it.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        EXPECT_EQ(array_str(c.array), c.str) << "case " << k;
        EXPECT_EQ(array_repr(c.array), c.repr) << "case " << k;
        // The same array wrapped as a value must give the same texts, so the general entry points
        // have to agree with the array ones.
        Value v = Value::array(c.array);
        EXPECT_EQ(py_str(v), c.str) << "case " << k;
        EXPECT_EQ(py_repr(v), c.repr) << "case " << k;
    }
}

// An array that contains itself would send a plain recursive printer round forever. The expected
// text shows the outer array once and the inner mention cut to `...`, with its dtype kept.
TEST(TextFormArray, ObjectArrayHoldingItselfPrintsEllipsis) {
    Array a = O({Value()});
    // The value made here shares `a`'s buffer, so writing it into element 0 makes the buffer hold
    // a reference to itself.
    a.set_flat(0, Value::array(a));
    EXPECT_EQ(array_repr(a), "array([array(..., dtype=object)], dtype=object)");
    // Even in the str form an element is shown by its repr, hence the inner `array(` inside plain
    // brackets.
    EXPECT_EQ(array_str(a), "[array(..., dtype=object)]");
    a.set_flat(0, Value());  // break the cycle, so the buffer is freed
}

// Checks four texts for each kind of value. The flag `true` passed after a value makes it a NumPy
// scalar: its type names change, as from `float` to `numpy.float64`, while its str and repr stay
// those of the plain Python value.
TEST(TextFormScalar, StrReprAndTypes) {
    // `short_type` is not simply the last part of `type`: the NumPy names and `datetime.time` keep
    // their module, while `Date`, `DateTime` and `Tree` lose theirs.
    struct Case {
        Value v;
        std::string str, repr, type, short_type;
    };
    // Containers print their elements by repr even in their own str, so the text a shows as 'a'
    // inside a list. Times count microseconds from midnight, and their repr drops trailing zero
    // seconds but keeps hours and minutes: 7000000 is `datetime.time(0, 0, 7)`. A DateTime's str
    // leaves out both microseconds and offset. Its repr gives a negative offset as Python's
    // timedelta does, with days below zero and seconds above: -3 hours is -1 day plus 86400 -
    // 10800 = 75600 seconds.
    const std::vector<Case> cases = {
        {Value(), "None", "None", "<class 'NoneType'>", "NoneType"},
        {Value::boolean(true), "True", "True", "<class 'bool'>", "bool"},
        {Value::boolean(false, true), "False", "False", "<class 'numpy.bool_'>", "numpy.bool_"},
        {Value::integer(-42), "-42", "-42", "<class 'int'>", "int"},
        {Value::integer(I64_MIN, true), "-9223372036854775808", "-9223372036854775808",
         "<class 'numpy.int64'>", "numpy.int64"},
        {Value::floating(1.0), "1.0", "1.0", "<class 'float'>", "float"},
        {Value::floating(1e16, true), "1e+16", "1e+16", "<class 'numpy.float64'>", "numpy.float64"},
        {Value::floating(-NAN, true), "nan", "nan", "<class 'numpy.float64'>", "numpy.float64"},
        {Value::text("it's"), "it's", "\"it's\"", "<class 'str'>", "str"},
        {Value::text("a", true), "a", "'a'", "<class 'numpy.str_'>", "numpy.str_"},
        {Value::time(TimeOfDay{(12 * 3600 + 30 * 60) * 1000000LL}), "12:30:00",
         "datetime.time(12, 30)", "<class 'datetime.time'>", "datetime.time"},
        {Value::time(TimeOfDay{7000000}), "00:00:07", "datetime.time(0, 0, 7)",
         "<class 'datetime.time'>", "datetime.time"},
        {Value::time(TimeOfDay{(12 * 3600 + 30 * 60 + 5) * 1000000LL + 500000}), "12:30:05.500000",
         "datetime.time(12, 30, 5, 500000)", "<class 'datetime.time'>", "datetime.time"},
        {Value::date(Date::from_ymd(2025, 7, 4)), "20250704", "Date(2025, 7, 4)",
         "<class 'orvanta.core.datetime.Date'>", "Date"},
        {Value::date_time(DateTime::strptime("20250704 12:30:00")), "20250704 12:30:00",
         "DateTime(2025, 7, 4, 12, 30, tzinfo=datetime.timezone.utc)",
         "<class 'orvanta.core.datetime.DateTime'>", "DateTime"},
        {Value::date_time(DateTime::from_fields(2025, 7, 4, 9, 30, 5, 250000, -3 * 3600)),
         "20250704 09:30:05",
         "DateTime(2025, 7, 4, 9, 30, 5, 250000, "
         "tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=75600)))",
         "<class 'orvanta.core.datetime.DateTime'>", "DateTime"},
        {Value::list({Value::integer(1), Value::text("a"), Value()}), "[1, 'a', None]",
         "[1, 'a', None]", "<class 'list'>", "list"},
        {Value::list({Value::floating(1.5, true), Value::array(I({1, 2})), Value::text("x", true),
                      Value::list({})}),
         "[1.5, array([1, 2]), 'x', []]", "[1.5, array([1, 2]), 'x', []]", "<class 'list'>",
         "list"},
        {Value::tuple({Value::integer(1)}), "(1,)", "(1,)", "<class 'tuple'>", "tuple"},
        {Value::tuple({Value::integer(1), Value::floating(2)}), "(1, 2.0)", "(1, 2.0)",
         "<class 'tuple'>", "tuple"},
        {Value::tuple({}), "()", "()", "<class 'tuple'>", "tuple"},
        {Value::mapping({{Value::text("a"), Value::integer(1)}, {Value::integer(2), Value()}}),
         "{'a': 1, 2: None}", "{'a': 1, 2: None}", "<class 'dict'>", "dict"},
        {Value::mapping({}), "{}", "{}", "<class 'dict'>", "dict"},
        {Value::array(F({1, 2.5})), "[1.  2.5]", "array([1. , 2.5])", "<class 'numpy.ndarray'>",
         "numpy.ndarray"},
        {some_node(), "Tree(...)", "Tree(...)", "<class 'lark.tree.Tree'>", "Tree"},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        EXPECT_EQ(py_str(c.v), c.str) << "case " << k;
        EXPECT_EQ(py_repr(c.v), c.repr) << "case " << k;
        EXPECT_EQ(type_name(c.v), c.type) << "case " << k;
        EXPECT_EQ(short_type_name(c.v), c.short_type) << "case " << k;
    }
}

TEST(TextFormScalar, TextRepr) {
    struct Case {
        // Built from plain literals, these strings would end at a NUL; a case with one inside
        // needs the constructor that takes a length.
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"", "''"},
             {"abc", "'abc'"},
             {"it's", "\"it's\""},
             {"say \"hi\"", "'say \"hi\"'"},
             {"both ' \"", "'both \\' \"'"},
             {"a\\b", "'a\\\\b'"},
             {"\n\r\t\x01\x1f\x7f", "'\\n\\r\\t\\x01\\x1f\\x7f'"},
             {"\u0085\u00a0\u00e9", "'\\x85\\xa0\u00e9'"},
             {"\u200b\u2028\u3000\ue000\u0378", "'\\u200b\\u2028\\u3000\\ue000\\u0378'"},
             {"\U0001F600\U000E0001\U0001E030", "'\U0001F600\\U000e0001\\U0001e030'"},
             {"\xff", "'\\udcff'"},
             {"a\xc3", "'a\\udcc3'"},
         }) {
        EXPECT_EQ(text_repr(c.in), c.out) << c.in;
    }
}

// Nesting that is too deep must end in an error that can be caught, not in an exhausted stack. The
// two depths only bracket the limit: about 500 levels must print and about 1500 must throw.
TEST(TextFormScalar, DeepNestingRaisesRecursionError) {
    Value v = Value::list({});
    // Each round wraps the previous value in a new one-element list, so 1500 rounds around the
    // empty list make 1501 levels.
    for (int i = 0; i < 1500; ++i) v = Value::list({v});
    EXPECT_THROW(py_repr(v), RecursionError);
    Value shallow = Value::list({});
    for (int i = 0; i < 500; ++i) shallow = Value::list({shallow});
    // 500 rounds around the empty list make 501 lists, each adding only its two brackets, hence
    // 1002 characters.
    EXPECT_EQ(py_repr(shallow).size(), 1002u);
}

// The node formatter is shared state that outlives the call installing it, so the test has to put
// the default back before it ends.
TEST(TextFormScalar, InstalledNodeForm) {
    set_node_text_form([](const Tree&) { return std::string("Tree('number', [])"); });
    EXPECT_EQ(py_repr(some_node()), "Tree('number', [])");
    // The list prints its element by repr, so the installed form must be reached from inside
    // containers too.
    EXPECT_EQ(py_str(Value::list({some_node()})), "[Tree('number', [])]");
    // A null formatter brings back `Tree(...)`, which the scalar table also expects, so that test
    // passes in whichever order the two run. The checks above are EXPECTs and do not return early,
    // so a failed one still reaches this reset.
    set_node_text_form(nullptr);
    EXPECT_EQ(py_repr(some_node()), "Tree(...)");
}

TEST(TextFormArray, DtypeAndShapeNames) {
    EXPECT_EQ(dtype_name(B({1})), "bool");
    EXPECT_EQ(dtype_name(I({1})), "int64");
    EXPECT_EQ(dtype_name(F({1})), "float64");
    // The width counts characters, not bytes: "café" is five bytes in UTF-8 but four characters.
    EXPECT_EQ(dtype_name(T({"a", "caf\u00e9"})), "<U4");
    // The width is never below 1, even when every text is empty.
    EXPECT_EQ(dtype_name(T({""})), "<U1");
    EXPECT_EQ(dtype_name(O({Value()})), "object");
    // Shapes print as Python tuples, so a single length keeps its trailing comma and no lengths at
    // all give `()`.
    EXPECT_EQ(shape_str({3}), "(3,)");
    EXPECT_EQ(shape_str({2, 3}), "(2, 3)");
    EXPECT_EQ(shape_str({}), "()");
    EXPECT_EQ(shape_str({0, 3, 1}), "(0, 3, 1)");
}
