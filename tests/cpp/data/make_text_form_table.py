#!/usr/bin/python3
"""Prints the C++ table of NumPy 1.24's str and repr of arrays used by test_text_form.cpp.
Each case pairs the C++ builder (helpers of that test) with the same array built in NumPy; the
expected texts come from NumPy itself. Run with Debian's /usr/bin/python3 and paste the output."""
import numpy as np

INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1


def obj(*items):
    a = np.empty(len(items), dtype=object)
    for k, v in enumerate(items):
        a[k] = v
    return a


def zero_d(v, dtype=None):
    return np.array(v, dtype=dtype)


CASES = [
    # bool
    ('B({1, 0})', np.array([True, False])),
    ('B({1})', np.array([True])),
    ('R(B({1, 0, 0, 1}), {2, 2})', np.array([[True, False], [False, True]])),
    ('zero_d(Value::boolean(true, true))', zero_d(True)),
    ('B({})', np.array([], dtype=bool)),
    # int64
    ('I({1, 2, 3})', np.array([1, 2, 3])),
    ('I({-5, 100, 7})', np.array([-5, 100, 7])),
    ('I({I64_MIN, I64_MAX})', np.array([INT64_MIN, INT64_MAX])),
    ('arange_i(100)', np.arange(100)),
    ('arange_i(2000)', np.arange(2000)),
    ('R(arange_i(24), {2, 3, 4})', np.arange(24).reshape(2, 3, 4)),
    ('R(arange_i(2000), {2, 1000})', np.arange(2000).reshape(2, 1000)),
    ('R(arange_i(2000), {1000, 2})', np.arange(2000).reshape(1000, 2)),
    ('R(arange_i(2500), {50, 50})', np.arange(2500).reshape(50, 50)),
    ('R(arange_i(3000), {10, 10, 30})', np.arange(3000).reshape(10, 10, 30)),
    ('R(arange_i(60, 1000), {3, 20})', np.arange(60).reshape(3, 20) * 1000),
    ('zero_d(Value::integer(5, true))', zero_d(5)),
    ('I({})', np.array([], dtype=np.int64)),
    ('flipped(I({1, 20, 300}))', np.array([1, 20, 300])[::-1]),
    ('stepped(arange_i(10), 3)', np.arange(10)[::3]),
    ('transposed(R(arange_i(6), {2, 3}))', np.arange(6).reshape(2, 3).T),
    # float64: layout, padding, rounding to 8 digits, non-finite values
    ('F({1, 2})', np.array([1., 2.])),
    ('F({1, 2.5})', np.array([1., 2.5])),
    ('F({-1.5, 2.25, 3})', np.array([-1.5, 2.25, 3])),
    ('F({0.1, 0.1 + 0.2})', np.array([0.1, 0.1 + 0.2])),
    ('F({1.0 / 3, 2.0 / 3})', np.array([1 / 3, 2 / 3])),
    ('F({123456.789, 0.5})', np.array([123456.789, 0.5])),
    ('F({99999999.0})', np.array([99999999.0])),
    ('F({1e8, 1})', np.array([1e8, 1])),
    ('F({1e16})', np.array([1e16])),
    ('F({1e-4, 1})', np.array([1e-4, 1])),
    ('F({1e-5, 1})', np.array([1e-5, 1])),
    ('F({1, 1000})', np.array([1, 1000.])),
    ('F({1, 1001})', np.array([1, 1001.])),
    ('F({1e100, 1e-5})', np.array([1e100, 1e-5])),
    ('F({1.5e-5, 1.25e-7})', np.array([1.5e-5, 1.25e-7])),
    ('F({0.001953125, 1})', np.array([0.001953125, 1.])),
    ('F({9007199254740993.0})', np.array([9007199254740993.0])),
    ('F({0.9999999999, 5e-5})', np.array([0.9999999999, 5e-5])),
    ('F({9.9999999999, 1})', np.array([9.9999999999, 1])),
    ('F({5e-324})', np.array([5e-324])),
    ('F({1.7976931348623157e308, 1})', np.array([1.7976931348623157e308, 1])),
    ('F({1e23})', np.array([1e23])),
    ('F({0, -0.0})', np.array([0., -0.])),
    ('F({0})', np.array([0.])),
    ('F({NAN, 1})', np.array([np.nan, 1.])),
    ('F({NAN, -INFINITY, 1.5})', np.array([np.nan, -np.inf, 1.5])),
    ('F({NAN, INFINITY})', np.array([np.nan, np.inf])),
    ('F({-INFINITY})', np.array([-np.inf])),
    ('F({NAN, 1e-7, 12345.5})', np.array([np.nan, 1e-7, 12345.5])),
    ('F({INFINITY, 1e20, -3})', np.array([np.inf, 1e20, -3])),
    ('arange_f(30, 1.1)', np.arange(30) * 1.1),
    ('arange_f(2000, 0.5)', np.arange(2000) * 0.5),
    ('R(F({1.5, 2, 3, 4}), {2, 2})', np.array([[1.5, 2], [3, 4]])),
    ('R(F({1e-9, 2, 3, 4}), {2, 2})', np.array([[1e-9, 2], [3, 4]])),
    ('zero_d(Value::floating(1.5, true))', zero_d(1.5)),
    ('zero_d(Value::floating(1.0, true))', zero_d(1.0)),
    ('zero_d(Value::floating(0.1 + 0.2, true))', zero_d(0.1 + 0.2)),
    ('F({})', np.array([])),
    ('Array(DType::Float64, {0, 3})', np.zeros((0, 3))),
    ('Array(DType::Int64, {2, 0})', np.zeros((2, 0), dtype=np.int64)),
    # text
    ('T({"a", "bc"})', np.array(['a', 'bc'])),
    ('T({"it\'s", "say \\"hi\\"", "both \' \\""})', np.array(["it's", 'say "hi"', 'both \' "'])),
    ('T({"caf\\u00e9", "\\n\\t\\r", std::string("\\0\\x7f", 2), "back\\\\slash"})',
     np.array(['café', '\n\t\r', '\x00\x7f', 'back\\slash'])),
    ('T({"\\u200b", "\\u00a0", "\\u00ad", "\\U0001F600", "\\u0378", "\\U0001E030", "\\u2028", "\\ue000", " "})',
     np.array(['\u200b', '\u00a0', '\u00ad', '\U0001F600', '\u0378', '\U0001E030', '\u2028', '\ue000', ' '])),
    ('T({""})', np.array([''])),
    ('T({"Ω" + std::string(30, \'x\'), "ü" + std::string(30, \'y\'), "z"})',
     np.array(['Ω' + 'x' * 30, 'ü' + 'y' * 30, 'z'])),
    ('R(T({"a", "b", "cc", "d"}), {2, 2})', np.array([['a', 'b'], ['cc', 'd']])),
    ('zero_d(Value::text("a", true))', zero_d('a')),
    ('T({})', np.array([], dtype='<U1')),
    # object
    ('O({Value(), Value::integer(1), Value::text("a")})', obj(None, 1, 'a')),
    ('O({Value()})', obj(None)),
    ('O({Value::floating(1.5), Value::boolean(true), Value(), Value::floating(1e16)})',
     obj(1.5, True, None, 1e16)),
    ('O({Value::floating(1.5, true), Value::integer(2, true), Value::text("b", true)})',
     obj(np.float64(1.5), np.int64(2), np.str_('b'))),
    ('O({Value::list({Value::integer(1), Value::integer(2)}), Value::tuple({Value::integer(1)})})',
     obj([1, 2], (1,))),
    ('O({Value::array(I({1, 2})), Value::array(I({3}))})', obj(np.array([1, 2]), np.array([3]))),
    ('O({Value::array(R(arange_i(4), {2, 2})), Value::integer(1)})',
     obj(np.arange(4).reshape(2, 2), 1)),
    ('O({Value::array(T({"a"})), Value::array(F({}))})', obj(np.array(['a']), np.array([]))),
    ('O(std::vector<Value>(30, Value::text("abc")))', obj(*(['abc'] * 30))),
    ('zero_d(Value())', zero_d(None, object)),
    ('O({})', np.array([], dtype=object)),
]


def c_literal(s):
    out = []
    for ch in s:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ch == '\n':
            out.append('\\n')
        elif ord(ch) < 0x20 or ord(ch) == 0x7f:
            out.append('\\%03o' % ord(ch))
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


for cpp, arr in CASES:
    print('        {%s,\n         %s,\n         %s},' % (cpp, c_literal(str(arr)), c_literal(repr(arr))))
