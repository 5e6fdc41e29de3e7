// Python 3.11's `re` dialect on PCRE2.
//
// The front end reads a pattern as Python's parser does (same grammar, same checks in the
// same order, same messages and positions in code points) into a small tree, checks the
// look-behinds for a fixed width as Python's compiler does, and writes the tree out as a
// PCRE2 pattern in which every construct carries Python's meaning explicitly: literals as
// \x{...} escapes, `\s` as Python's white-space set, the anchors as look-arounds, `.` as
// [^\n], the ASCII flag's classes as ASCII sets, group references by number, counts past
// PCRE2's 65535 as nested repeats. PCRE2 runs with UTF and UCP (its \d, \w and \b are then
// Python's Unicode ones), JIT-compiled where possible, under match/depth/heap limits.
#include "host/regex.hpp"

// Must stand before pcre2.h, which builds its type and function names from it. Width 8 selects the
// byte-wise library, to which UTF-8 strings can be passed as they are.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "host/unicode.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/depth_guard.hpp"
#include "value/hashing.hpp"
#include "value/text_form.hpp"

namespace expression::regex {

namespace {

// Also the mark for "no upper bound" in a Repeat node. parse_repeat refuses a written count this
// large, so a finite count can't be mistaken for the mark.
constexpr std::uint64_t kMaxRepeat = 4294967295u;  // Python's MAXREPEAT
// The largest count PCRE2 accepts in {n,m}. Emitter::exact and Emitter::upto build larger ones by
// nesting.
constexpr std::uint32_t kPcreMaxCount = 65535;
constexpr std::size_t kMaxGroups = 65535;  // PCRE2's limit on capturing groups

// The flags that choose what \d, \s, \w and \b mean. parse_flags uses the mask to refuse both at
// once in one group and to refuse turning either off.
constexpr unsigned kTypeFlags = ASCII | UNICODE;

// The one error for a match that runs out of its match, depth, heap or JIT stack allowance;
// Matcher::run maps those PCRE2 codes here.
[[noreturn]] void raise_too_complex() { throw RuntimeError("regular expression too complex"); }

// ---- the tree ---------------------------------------------------------------------------

enum class Op : std::uint8_t {
    Literal,
    NotLiteral,
    Any,
    In,
    At,
    Branch,
    Group,  // capturing or not, with scoped flags
    Atomic,
    Repeat,
    Assert,
    GroupRef,
    GroupRefExists,
};

enum class At : std::uint8_t { Beginning, End, BeginningString, EndString, Boundary, NonBoundary };
enum class Category : std::uint8_t { Digit, NotDigit, Space, NotSpace, Word, NotWord };
enum class RepeatKind : std::uint8_t { Greedy, Lazy, Possessive };

// One member of a character class. Char stores its code point in both lo and hi, Range stores its
// two ends, and Cat leaves both 0 and uses cat, so the emitter can write Char and Range through
// the same range_out call.
struct SetItem {
    enum Kind : std::uint8_t { Char, Range, Cat } kind;
    char32_t lo = 0, hi = 0;
    Category cat = Category::Digit;
    bool operator==(const SetItem& o) const {
        return kind == o.kind && lo == o.lo && hi == o.hi && cat == o.cat;
    }
    /// Every field in one number (code points take 21 bits), for de-duplication by set.
    std::uint64_t key() const {
        // The fields don't overlap: hi takes bits 0 to 23, lo bits 24 to 47, cat starts at bit 48
        // and kind at bit 56. Two items therefore have equal keys exactly when operator== holds,
        // and a set of keys is enough to find duplicates.
        return std::uint64_t(kind) << 56 | std::uint64_t(cat) << 48 | std::uint64_t(lo) << 24 | hi;
    }
};

// Declared ahead so that Seq can name it: a Node holds sequences of Nodes, and std::vector allows
// an element type that is completed later.
struct Node;
using Seq = std::vector<Node>;

// One struct serves every operation; the comment on a field names the operations that read it, and
// for the others it keeps its default. Moving a Node moves its whole subtree, which is how the
// parser hands finished parts upwards.
struct Node {
    explicit Node(Op o) : op(o) {}
    Op op;
    char32_t ch = 0;           // Literal, NotLiteral
    At at = At::Beginning;     // At
    std::vector<SetItem> set;  // In
    bool negate = false;       // In; Assert (negative)
    // Group, Atomic, Repeat and Assert have exactly one entry. GroupRefExists has two even without
    // a "no" branch, the second then being empty, so has_no must be consulted rather than the
    // size.
    std::vector<Seq> subs;     // Branch: alternatives; others: [child] ([yes, no])
    std::int64_t group = -1;   // Group (capture number or -1), GroupRef, GroupRefExists
    // Flags set or cleared for the group's own subtree, as in (?i-s:...). Global flags such as
    // (?i) are not stored here but in State::flags.
    unsigned add_flags = 0, del_flags = 0;  // Group
    // A max equal to kMaxRepeat means unbounded.
    std::uint64_t min = 0, max = 0;         // Repeat
    RepeatKind kind = RepeatKind::Greedy;
    int dir = 1;          // Assert: 1 ahead, -1 behind
    bool has_no = false;  // GroupRefExists
};

// The least and greatest number of code points a construct can match. Both ends are capped, so
// they are exact only below kMaxRepeat - 1.
struct Width {
    std::uint64_t lo = 0, hi = 0;
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return size_add(a, b); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return size_mul(a, b); }

// ---- parse state --------------------------------------------------------------------------

struct State {
    // Starts as the caller's flags and gains those of global groups such as (?x) during the parse.
    // The emitter therefore starts from the value left at the end, not from the argument of
    // compile.
    unsigned flags = 0;
    std::unordered_map<std::u32string, std::int64_t> groupdict;
    // One entry for each group opened so far, indexed by group number. An entry is empty while its
    // group is open and receives the width at the closing parenthesis, so it doubles as the "is
    // closed" mark that checkgroup reads.
    std::vector<std::optional<Width>> groupwidths{Width{}};  // group 0
    // Set only while a look-behind is being parsed: the value of groups() when the outermost one
    // began. Groups numbered from there on lie inside it and can't be referred to.
    std::optional<std::size_t> lookbehindgroups;
    // Group numbers tested by conditionals such as (?(2)a|b), each with the position of its first
    // use. The group may be opened further on, so compile_uncached checks the numbers when the
    // whole pattern has been read.
    std::vector<std::pair<std::int64_t, std::int64_t>> grouprefpos;

    // Counts group 0, the whole match, so it is also the number the next capturing group will get.
    std::size_t groups() const { return groupwidths.size(); }
    std::optional<std::int64_t> lookup(const std::u32string& name) const {
        if (auto it = groupdict.find(name); it != groupdict.end()) return it->second;
        return std::nullopt;
    }
    // True for a group that has been opened and closed. In (a\1) group 1 exists but has no width
    // yet, so this is false and the reference is refused. The number must not be negative.
    bool checkgroup(std::int64_t gid) const {
        return gid < std::int64_t(groups()) && groupwidths[std::size_t(gid)].has_value();
    }
};

Width width_of(const Seq& seq, const State& state);

// Computes a node's width from its children. A back-reference takes the width recorded for its
// group, so the result depends on state.groupwidths being filled for the groups referred to.
Width width_of_node(const Node& n, const State& state) {
    DepthGuard guard;
    switch (n.op) {
        case Op::Literal:
        case Op::NotLiteral:
        case Op::Any:
        case Op::In:
            return {1, 1};
        case Op::At:
        case Op::Assert:
            return {0, 0};
        case Op::Branch: {
            // The starting values give way to the first alternative: lo begins at the cap that
            // width_of uses and hi at 0. For a|bcd the widths {1,1} and {3,3} then give {1,3}.
            Width w{kMaxRepeat - 1, 0};
            for (const Seq& alt : n.subs) {
                Width a = width_of(alt, state);
                w.lo = std::min(w.lo, a.lo);
                w.hi = std::max(w.hi, a.hi);
            }
            return w;
        }
        case Op::Group:
        case Op::Atomic:
            return width_of(n.subs[0], state);
        case Op::Repeat: {
            Width c = width_of(n.subs[0], state);
            // For (?:ab){2,5} the child {2,2} gives {4,10}. An unbounded max multiplies by
            // kMaxRepeat, which width_of cuts back to its cap.
            return {sat_mul(c.lo, n.min), sat_mul(c.hi, n.max)};
        }
        case Op::GroupRef: {
            const auto& w = state.groupwidths[std::size_t(n.group)];
            return w ? *w : Width{};
        }
        case Op::GroupRefExists: {
            Width y = width_of(n.subs[0], state);
            if (n.has_no) {
                Width no = width_of(n.subs[1], state);
                return {std::min(y.lo, no.lo), std::max(y.hi, no.hi)};
            }
            // Without a "no" branch the construct matches nothing when the group is unset, so the
            // least width is 0 whatever the "yes" branch needs.
            return {0, y.hi};
        }
    }
    return {};
}

Width width_of(const Seq& seq, const State& state) {
    std::uint64_t lo = 0, hi = 0;
    for (const Node& n : seq) {
        Width w = width_of_node(n, state);
        lo = sat_add(lo, w.lo);
        hi = sat_add(hi, w.hi);
    }
    // The two caps differ by one on purpose: once both ends have outgrown them, lo is kMaxRepeat -
    // 1 and hi is kMaxRepeat, so check_lookbehinds sees unequal ends and does not take the width
    // for a fixed one.
    return {std::min(lo, kMaxRepeat - 1), std::min(hi, kMaxRepeat)};
}

// ---- Python's identifier and character-name rules ------------------------------------------

bool is_identifier(const std::u32string& s) {
    // An empty name is no identifier. The underscore is let through before the property test
    // because XID_Start does not include it. "a1" passes and "1a" fails, since a digit has
    // XID_Continue only.
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c == '_') continue;
        UProperty p = i == 0 ? UCHAR_XID_START : UCHAR_XID_CONTINUE;
        if (!u_hasBinaryProperty(UChar32(c), p)) return false;
    }
    return true;
}

// unicodedata.lookup: names (algorithmic ones included) and aliases, any letter case.
std::optional<char32_t> lookup_name(const std::u32string& name) {
    std::string upper;
    for (char32_t c : name) {
        if (c >= 0x80) return std::nullopt;
        upper += char(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    // Tries the standard names first and the formal aliases only if none fits. A status that
    // reports failure moves on to the next choice, and after both the caller gets nothing and
    // raises its own error.
    for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
        UErrorCode status = U_ZERO_ERROR;
        UChar32 c = u_charFromName(choice, upper.c_str(), &status);
        if (U_SUCCESS(status) && c >= 0) return char32_t(c);
    }
    return std::nullopt;
}

// Python's str() of a few characters, for messages.
std::string text_of(const std::u32string& s) { return utf8::encode(s); }
std::string repr_of(const std::u32string& s) { return text_repr(utf8::encode(s)); }

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_oct(char32_t c) { return c >= '0' && c <= '7'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes a number as Python prints an int: "007" gives "7". The loop stops before the last digit,
// so "000" gives "0" and not an empty text.
std::string without_zeros(const std::u32string& digits) {
    std::size_t i = 0;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    return utf8::encode(digits.substr(i));
}

// Reads ASCII digits of any length without overflow. The result is held at 2 to the power 62,
// which still fits std::int64_t and is above every limit the callers compare it with, so an
// enormous number is reported as too large instead of wrapping round to a small one.
std::uint64_t parse_decimal(const std::u32string& digits) {
    std::uint64_t v = 0;
    for (char32_t c : digits) {
        v = sat_add(sat_mul(v, 10), std::uint64_t(c - '0'));
        if (v > (std::uint64_t(1) << 62)) v = std::uint64_t(1) << 62;  // saturate
    }
    return v;
}

// Python's int() of a group name that is no identifier, when it gives a number of at least 0:
// its ASCII digits. int() reads white space around the number (ASCII's six, and any other
// that str.isspace() accepts past ASCII), one sign, and decimal digits of any script with
// single underscores between them; "-0" is 0.
std::optional<std::u32string> group_number(const std::u32string& name) {
    auto is_space = [](char32_t c) {
        return c < 0x80 ? c == ' ' || (c >= '\t' && c <= '\r') : unicode::is_python_space(c);
    };
    auto digit = [](char32_t c) {
        return c < 0x80 ? (is_digit(c) ? int(c - '0') : -1) : unicode::decimal_value(c);
    };
    std::size_t b = 0, e = name.size();
    while (b < e && is_space(name[b])) ++b;
    while (e > b && is_space(name[e - 1])) --e;
    // The sign is remembered rather than applied, because a negative number is acceptable only if
    // all its digits are zero, which is known at the end. A sign with nothing after it is refused
    // just below.
    const bool negative = b < e && name[b] == '-';
    if (b < e && (name[b] == '+' || name[b] == '-')) ++b;
    if (b == e) return std::nullopt;
    std::u32string digits;
    for (std::size_t i = b; i < e; ++i) {
        // An underscore is skipped only between digits. In "1_0" it has a digit on each side and
        // the result is "10"; in "1__0" the first underscore is followed by another, so it falls
        // through to the digit test and the name is refused. A leading or trailing one fails
        // likewise.
        if (name[i] == '_' && i > b && i + 1 < e && digit(name[i + 1]) >= 0) continue;
        const int d = digit(name[i]);
        if (d < 0) return std::nullopt;
        // Digits of other scripts are rewritten as ASCII here, so parse_decimal and without_zeros
        // need to know only '0' to '9'.
        digits += char32_t('0' + d);
    }
    if (negative && digits.find_first_not_of(U'0') != std::u32string::npos) return std::nullopt;
    return digits;
}

// Reads digits the caller has already checked against the radix. "101" in base 8 goes 1, 8, 65. A
// value past 32 bits is held just above the maximum and returned as 0xFFFFFFFF, so long input
// can't wrap.
std::uint32_t parse_radix(const std::u32string& digits, int radix) {
    std::uint64_t v = 0;
    for (char32_t c : digits) {
        int d = is_digit(c) ? int(c - '0') : (c >= 'a' ? int(c - 'a' + 10) : int(c - 'A' + 10));
        v = v * std::uint64_t(radix) + std::uint64_t(d);
        if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull + 1;
    }
    return std::uint32_t(std::min<std::uint64_t>(v, 0xFFFFFFFFull));
}

// ---- the tokenizer (Python's re._parser.Tokenizer, over code points) -----------------------

class Tokenizer {
public:
    // Loads the first token at once, because every other method works on a token already read
    // ahead. A text that is a lone backslash therefore throws from the constructor.
    Tokenizer(std::u32string s, std::string original)
        : s_(std::move(s)), original_(std::move(original)) {
        advance();
    }

    // The current token: one character, or a backslash and the character after it.
    bool at_end() const { return !has_next_; }
    const std::u32string& next() const { return next_; }
    // The size test keeps escapes apart from syntax: for the token \) this is false, so an escaped
    // parenthesis can't close a group.
    bool next_is(char32_t c) const { return has_next_ && next_.size() == 1 && next_[0] == c; }
    bool next_in(bool (*pred)(char32_t)) const {
        return has_next_ && next_.size() == 1 && pred(next_[0]);
    }

    bool match(char32_t c) {
        if (next_is(c)) {
            advance();
            return true;
        }
        return false;
    }
    // Returns the current token and reads the next one ahead. That read can throw, so a trailing
    // backslash is reported when the token before it is consumed.
    std::optional<std::u32string> get() {
        if (!has_next_) return std::nullopt;
        std::u32string t = next_;
        advance();
        return t;
    }
    // Takes at most n tokens while they satisfy pred, and possibly none. The escape readers use it
    // for hexadecimal and octal digits and judge from the length whether enough were there.
    std::u32string getwhile(int n, bool (*pred)(char32_t)) {
        std::u32string out;
        for (int i = 0; i < n && next_in(pred); ++i) {
            out += next_;
            advance();
        }
        return out;
    }
    // Returns the text up to the terminator and consumes the terminator too. Callers compute error
    // offsets accordingly: the name's length plus 1 leads back from the current position to the
    // start of the name.
    std::u32string getuntil(char32_t terminator, const char* name) {
        std::u32string result;
        while (true) {
            std::optional<std::u32string> c = get();
            if (!c) {
                if (result.empty()) throw error(std::string("missing ") + name);
                // At the end of the text tell() is the full length, so going back by what was read
                // places the error on the first character of the name.
                throw error(
                    "missing " + text_of(std::u32string(1, terminator)) + ", unterminated name",
                    std::int64_t(result.size()));
            }
            if (c->size() == 1 && (*c)[0] == terminator) {
                if (result.empty()) throw error(std::string("missing ") + name, 1);
                break;
            }
            result += *c;
        }
        return result;
    }
    // The position of the current token's first character, in code points. index_ already lies
    // behind the token read ahead, so its length is taken off: in a\d, once a is consumed, index_
    // is 3, the token has 2 characters and the result is 1.
    std::int64_t tell() const { return std::int64_t(index_) - std::int64_t(next_.size()); }
    // Goes back to a position obtained from tell() and reads the token there again. An index in
    // the middle of an escape would split it into different tokens.
    void seek(std::size_t index) {
        index_ = index;
        advance();
    }

    // The offset counts backwards from the current token, so a caller that has just consumed a
    // faulty item passes its length to point at its start. The message carries the pattern as
    // originally given.
    PatternError error(const std::string& msg, std::int64_t offset = 0) const {
        return PatternError(msg, original_, tell() - offset);
    }

    void checkgroupname(const std::u32string& name, std::int64_t offset) const {
        if (!is_identifier(name))
            throw error("bad character in group name " + repr_of(name),
                        std::int64_t(name.size()) + offset);
    }

private:
    // Reads one token ahead. At the end the token is emptied as well as has_next_ cleared, which
    // lets tell() return the text's length there.
    void advance() {
        std::size_t index = index_;
        if (index >= s_.size()) {
            has_next_ = false;
            next_.clear();
            return;
        }
        next_.assign(1, s_[index]);
        if (s_[index] == '\\') {
            ++index;
            if (index >= s_.size())
                throw PatternError("bad escape (end of pattern)", original_,
                                   std::int64_t(s_.size()) - 1);
            // The backslash and its successor form one token, whatever the successor is. Longer
            // escapes such as \x41 are completed by the parser, which asks for the remaining
            // digits itself.
            next_ += s_[index];
        }
        index_ = index + 1;
        has_next_ = true;
    }

    std::u32string s_;
    std::string original_;
    std::size_t index_ = 0;
    std::u32string next_;
    bool has_next_ = false;
};

// ---- the parser (Python's re._parser) -----------------------------------------------------

Node literal(char32_t c) {
    Node n{Op::Literal};
    n.ch = c;
    return n;
}
// A class escape outside brackets becomes a class of one category, so the emitter needs just one
// path, set_out, for \d and [\d].
Node category(Category c) {
    Node n{Op::In};
    n.set.push_back(SetItem{SetItem::Cat, 0, 0, c});
    return n;
}
Node at_node(At a) {
    Node n{Op::At};
    n.at = a;
    return n;
}

// Returns 0 for a character that is no flag, which is_flag relies on. L is recognised although it
// is refused for text patterns, so that it gets its own message instead of "unknown flag".
unsigned flag_of(char32_t c) {
    switch (c) {
        case 'i':
            return IGNORECASE;
        case 'L':
            return 4;
        case 'm':
            return MULTILINE;
        case 's':
            return DOTALL;
        case 'x':
            return VERBOSE;
        case 'a':
            return ASCII;
        case 't':
            return 1;
        case 'u':
            return UNICODE;
        default:
            return 0;
    }
}
bool is_flag(char32_t c) { return flag_of(c) != 0; }
// Flags that may be set for the whole pattern but not for a single group: parse_flags refuses them
// in the (?t:...) and (?-t:...) forms.
constexpr unsigned kLocale = 4, kTemplate = 1, kGlobalFlags = kTemplate;

// What verbose mode skips: the six ASCII white-space characters only, not the wider set that \s
// matches.
bool is_whitespace_char(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A recursive-descent parser. parse_sub reads alternatives, parse reads one of them, and
// parse_group handles a parenthesis and calls parse_sub for its body. All of them advance the one
// Tokenizer and record groups and global flags in the one State, so nodes must be read strictly
// left to right. Use it once per State.
class Parser {
public:
    Parser(Tokenizer& source, State& state) : source_(source), state_(state) {}

    // Reads alternatives up to a closing parenthesis or the end of the text and leaves that token
    // unread. The caller must check it: a group demands ")", and compile_uncached demands the end.
    // nested is 0 for the whole pattern only.
    Seq parse_sub(bool verbose, int nested) {
        DepthGuard guard;
        std::vector<Seq> items;
        while (true) {
            // The last argument is true just for the first alternative of the whole pattern, the
            // one place where global flags such as (?i) are allowed.
            items.push_back(parse(verbose, nested + 1, nested == 0 && items.empty()));
            if (!source_.match('|')) break;
            // A global (?x) read in the first alternative holds for the later ones too, so the
            // mode is taken again from the state. Inside a group the mode it was entered with
            // stays.
            if (nested == 0) verbose = (state_.flags & VERBOSE) != 0;
        }
        if (items.size() == 1) return std::move(items[0]);
        // As Python's parser does: alternatives that are each one character or one class
        // not negated are one class, whose repetition needs no backtracking frames.
        const bool one_character = std::all_of(items.begin(), items.end(), [](const Seq& item) {
            // With a|[0-9]|b the result is one class of a, 0-9 and b. Each alternative takes
            // exactly one character, so which of them matched makes no difference to what follows.
            return item.size() == 1 &&
                   (item[0].op == Op::Literal || (item[0].op == Op::In && !item[0].negate));
        });
        if (one_character) {
            Node set{Op::In};
            std::unordered_set<std::uint64_t, MixHasher> seen;
            // Keeps the first of equal items and the order in which they were written.
            auto add = [&](const SetItem& x) {
                if (seen.insert(x.key()).second) set.set.push_back(x);
            };
            for (const Seq& item : items) {
                if (item[0].op == Op::Literal)
                    add({SetItem::Char, item[0].ch, item[0].ch});
                else
                    for (const SetItem& x : item[0].set) add(x);
            }
            Seq out;
            out.push_back(std::move(set));
            return out;
        }
        Node branch{Op::Branch};
        branch.subs = std::move(items);
        Seq out;
        out.push_back(std::move(branch));
        return out;
    }

private:
    // Reads an escape inside brackets. It differs from escape() in that \b is a backspace, the
    // anchors \A, \B and \Z are errors, and a digit can only begin an octal value, since a class
    // can't refer to a group.
    SetItem class_escape(const std::u32string& escape) {
        const char32_t c = escape[1];
        switch (c) {
            case 'a':
                return {SetItem::Char, 7, 7};
            case 'b':
                return {SetItem::Char, 8, 8};
            case 'f':
                return {SetItem::Char, 12, 12};
            case 'n':
                return {SetItem::Char, 10, 10};
            case 'r':
                return {SetItem::Char, 13, 13};
            case 't':
                return {SetItem::Char, 9, 9};
            case 'v':
                return {SetItem::Char, 11, 11};
            case '\\':
                return {SetItem::Char, '\\', '\\'};
            case 'd':
                return {SetItem::Cat, 0, 0, Category::Digit};
            case 'D':
                return {SetItem::Cat, 0, 0, Category::NotDigit};
            case 's':
                return {SetItem::Cat, 0, 0, Category::Space};
            case 'S':
                return {SetItem::Cat, 0, 0, Category::NotSpace};
            case 'w':
                return {SetItem::Cat, 0, 0, Category::Word};
            case 'W':
                return {SetItem::Cat, 0, 0, Category::NotWord};
            default:
                break;
        }
        std::u32string esc = escape;
        if (auto v = hex_or_name(esc)) return {SetItem::Char, *v, *v};
        if (is_oct(c)) {
            // Up to two more octal digits join the first, so \101 gives 65, the letter A. Three
            // digits can reach 511, hence the check against 0377, which is 255: \400 is refused.
            esc += source_.getwhile(2, is_oct);
            std::uint32_t v = parse_radix(esc.substr(1), 8);
            if (v > 0377)
                throw source_.error(
                    "octal escape value " + text_of(esc) + " outside of range 0-0o377",
                    std::int64_t(esc.size()));
            return {SetItem::Char, v, v};
        }
        // An escaped punctuation mark or non-ASCII character stands for itself. ASCII letters
        // without a meaning, and the digits 8 and 9, raise the error below.
        if (!is_digit(c) && esc.size() == 2 && !is_ascii_letter(c)) return {SetItem::Char, c, c};
        throw source_.error("bad escape " + text_of(esc), std::int64_t(esc.size()));
    }

    // \x, \u, \U and \N, shared by both escape readers; nothing for other escapes.
    std::optional<char32_t> hex_or_name(std::u32string& esc) {
        const char32_t c = esc[1];
        auto hex = [&](int digits) -> char32_t {
            esc += source_.getwhile(digits, is_hex);
            // esc includes the backslash and the letter, so a complete \x escape has 4 characters.
            // With \x4 only 3 are there, and the message quotes what was read.
            if (esc.size() != std::size_t(digits) + 2)
                throw source_.error("incomplete escape " + text_of(esc), std::int64_t(esc.size()));
            return parse_radix(esc.substr(2), 16);
        };
        if (c == 'x') return hex(2);
        if (c == 'u') return hex(4);
        if (c == 'U') {
            char32_t v = hex(8);
            // Eight hexadecimal digits can name a value beyond the last code point. The two
            // shorter forms can't, so they need no such test.
            if (v > 0x10FFFF)
                throw source_.error("bad escape " + text_of(esc), std::int64_t(esc.size()));
            return v;
        }
        if (c == 'N') {
            if (!source_.match('{')) throw source_.error("missing {");
            std::u32string name = source_.getuntil('}', "character name");
            auto v = lookup_name(name);
            // The offset adds 4 to the name's length for the backslash, the N and the two braces,
            // which places the error on the backslash.
            if (!v)
                throw source_.error("undefined character name " + repr_of(name),
                                    std::int64_t(name.size()) + 4);
            return *v;
        }
        return std::nullopt;
    }

    // Reads an escape outside brackets. The order of the tests matters: fixed letters first, then
    // the hexadecimal and named forms, then \0, then other digits, which may be an octal value or
    // a group number.
    Node escape(const std::u32string& escape) {
        const char32_t c = escape[1];
        switch (c) {
            case 'A':
                return at_node(At::BeginningString);
            case 'b':
                return at_node(At::Boundary);
            case 'B':
                return at_node(At::NonBoundary);
            case 'd':
                return category(Category::Digit);
            case 'D':
                return category(Category::NotDigit);
            case 's':
                return category(Category::Space);
            case 'S':
                return category(Category::NotSpace);
            case 'w':
                return category(Category::Word);
            case 'W':
                return category(Category::NotWord);
            case 'Z':
                return at_node(At::EndString);
            case 'a':
                return literal(7);
            case 'f':
                return literal(12);
            case 'n':
                return literal(10);
            case 'r':
                return literal(13);
            case 't':
                return literal(9);
            case 'v':
                return literal(11);
            case '\\':
                return literal('\\');
            default:
                break;
        }
        std::u32string esc = escape;
        if (auto v = hex_or_name(esc)) return literal(*v);
        // A leading 0 makes the escape octal in all cases, never a group reference. Two further
        // digits give at most \077, or 63, so no range check is needed.
        if (c == '0') {
            esc += source_.getwhile(2, is_oct);
            return literal(parse_radix(esc.substr(1), 8));
        }
        if (is_digit(c)) {
            // An octal escape or a group reference.
            if (source_.next_in(is_digit)) {
                esc += *source_.get();
                // Three octal digits in a row are a character: \101 is the letter A. Anything
                // shorter, or with an 8 or 9 among the three, is a group number of one or two
                // digits, so \12 means group 12 and \18 means group 18.
                if (is_oct(esc[1]) && is_oct(esc[2]) && source_.next_in(is_oct)) {
                    esc += *source_.get();
                    std::uint32_t v = parse_radix(esc.substr(1), 8);
                    if (v > 0377)
                        throw source_.error(
                            "octal escape value " + text_of(esc) + " outside of range 0-0o377",
                            std::int64_t(esc.size()));
                    return literal(v);
                }
            }
            // groups() counts group 0, so a number below it belongs to a group already opened.
            // Unlike in a conditional, a reference to a group that opens later is an error at
            // once.
            std::int64_t group = std::int64_t(parse_decimal(esc.substr(1)));
            if (group < std::int64_t(state_.groups())) {
                if (!state_.checkgroup(group))
                    throw source_.error("cannot refer to an open group", std::int64_t(esc.size()));
                check_lookbehind_group(group);
                Node n{Op::GroupRef};
                n.group = group;
                return n;
            }
            throw source_.error("invalid group reference " + std::to_string(group),
                                std::int64_t(esc.size()) - 1);
        }
        if (esc.size() == 2 && !is_ascii_letter(c)) return literal(c);
        throw source_.error("bad escape " + text_of(esc), std::int64_t(esc.size()));
    }

    // Does nothing outside a look-behind. Inside one, a group must be closed and must have been
    // opened before the outermost look-behind: (a)(?<=\1) passes because 1 is below the stored
    // count 2, while (?<=(a)\1) fails because the stored count is 1.
    void check_lookbehind_group(std::int64_t gid) {
        if (!state_.lookbehindgroups) return;
        if (!state_.checkgroup(gid)) throw source_.error("cannot refer to an open group");
        if (gid >= std::int64_t(*state_.lookbehindgroups))
            throw source_.error("cannot refer to group defined in the same lookbehind subpattern");
    }

    Node parse_set() {
        // The opening bracket has been consumed, so this is its position. The errors for an
        // unterminated set point back to it.
        const std::int64_t here = source_.tell() - 1;
        std::vector<SetItem> set;
        const bool negate = source_.match('^');
        while (true) {
            std::optional<std::u32string> t = source_.get();
            if (!t) throw source_.error("unterminated character set", source_.tell() - here);
            const std::u32string this_tok = *t;
            // A closing bracket in first place is a member, not the end: []a] contains ] and a.
            // This holds after ^ as well, since the test looks at the members read so far.
            if (this_tok == U"]" && !set.empty()) break;
            SetItem code1 = this_tok[0] == '\\' && this_tok.size() == 2
                                ? class_escape(this_tok)
                                : SetItem{SetItem::Char, this_tok[0], this_tok[0]};
            // A hyphen after an item begins a range unless the bracket closes right behind it.
            // [a-] therefore holds a and the hyphen, and a hyphen in first place is read as an
            // ordinary item.
            if (source_.match('-')) {
                std::optional<std::u32string> that = source_.get();
                if (!that) throw source_.error("unterminated character set", source_.tell() - here);
                if (*that == U"]") {
                    set.push_back(code1);
                    set.push_back(SetItem{SetItem::Char, '-', '-'});
                    break;
                }
                SetItem code2 = (*that)[0] == '\\' && that->size() == 2
                                    ? class_escape(*that)
                                    : SetItem{SetItem::Char, (*that)[0], (*that)[0]};
                const std::int64_t span = std::int64_t(this_tok.size() + 1 + that->size());
                // Both ends must be single characters in ascending order, so [\d-z] and [z-a] are
                // refused. Equal ends are allowed.
                if (code1.kind != SetItem::Char || code2.kind != SetItem::Char ||
                    code2.lo < code1.lo)
                    throw source_.error(
                        "bad character range " + text_of(this_tok) + "-" + text_of(*that), span);
                set.push_back(SetItem{SetItem::Range, code1.lo, code2.lo});
            } else {
                set.push_back(code1);
            }
        }
        // Duplicates removed, order kept (as Python's _uniq); a set keeps a class of many
        // members linear.
        std::vector<SetItem> uniq;
        std::unordered_set<std::uint64_t, MixHasher> seen;
        seen.reserve(set.size());
        for (const SetItem& s : set)
            if (seen.insert(s.key()).second) uniq.push_back(s);
        // A class of one character is the character itself: [a] becomes a literal and [^a] its
        // negation. Duplicates have to be removed first, so that [aa] is recognised too.
        if (uniq.size() == 1 && uniq[0].kind == SetItem::Char) {
            Node n{negate ? Op::NotLiteral : Op::Literal};
            n.ch = uniq[0].lo;
            return n;
        }
        Node n{Op::In};
        n.set = std::move(uniq);
        n.negate = negate;
        return n;
    }

    // The repeat after `this_tok` (one of ?, *, +, {); false when `{` turns out a literal.
    bool parse_repeat(char32_t this_char, Seq& subpattern) {
        // The position just behind the repeat character. It is both where reading resumes if a
        // brace turns out to be literal and the base for error positions.
        const std::int64_t here = source_.tell();
        std::uint64_t min = 0, max = kMaxRepeat;
        if (this_char == '?') {
            max = 1;
        } else if (this_char == '+') {
            min = 1;
        } else if (this_char == '{') {
            // An empty pair of braces is plain text. Only the opening brace is added here; the
            // closing one is still unread, and parse adds it as a literal on its next turn.
            if (source_.next_is('}')) {
                subpattern.push_back(literal('{'));
                return true;
            }
            // The bounds are kept as text because an absent one has a meaning: {,5} leaves min at
            // 0, {3,} leaves max unbounded, and {3} copies lo into hi so that both are 3.
            std::u32string lo, hi;
            while (source_.next_in(is_digit)) lo += *source_.get();
            if (source_.match(',')) {
                while (source_.next_in(is_digit)) hi += *source_.get();
            } else {
                hi = lo;
            }
            if (!source_.match('}')) {
                subpattern.push_back(literal('{'));
                // No valid count: the brace becomes a literal and reading goes back to just behind
                // it, so in a{2x the 2 and the x are parsed again as ordinary items.
                source_.seek(std::size_t(here));
                return true;
            }
            if (!lo.empty()) {
                min = parse_decimal(lo);
                if (min >= kMaxRepeat) throw OverflowError("the repetition number is too large");
            }
            if (!hi.empty()) {
                max = parse_decimal(hi);
                if (max >= kMaxRepeat) throw OverflowError("the repetition number is too large");
                if (max < min)
                    throw source_.error("min repeat greater than max repeat",
                                        source_.tell() - here);
            }
        }
        // The distance from the current position back to the repeat character itself, the 1
        // standing for that character.
        const std::int64_t back = source_.tell() - here + 1;
        // An anchor can't be repeated, and neither can nothing, as in *a or (|*). The repeat must
        // apply to an item of the same alternative.
        if (subpattern.empty() || subpattern.back().op == Op::At)
            throw source_.error("nothing to repeat", back);
        // This catches a** and a{2}{3}. The marks ? and + directly after a repeat don't reach this
        // point, since they are consumed below as its lazy or possessive suffix.
        if (subpattern.back().op == Op::Repeat) throw source_.error("multiple repeat", back);
        Node item = std::move(subpattern.back());
        subpattern.pop_back();
        Node rep{Op::Repeat};
        rep.min = min;
        rep.max = max;
        rep.kind = source_.match('?')   ? RepeatKind::Lazy
                   : source_.match('+') ? RepeatKind::Possessive
                                        : RepeatKind::Greedy;
        // A plain (?:...) adds nothing once its content is the child of a Repeat, so it is
        // dropped. repeat_out can then see that (?:a)* repeats one character and write it without
        // a group. Groups that capture or change flags must stay.
        if (item.op == Op::Group && item.group < 0 && !item.add_flags && !item.del_flags) {
            rep.subs.push_back(std::move(item.subs[0]));
        } else {
            Seq one;
            one.push_back(std::move(item));
            rep.subs.push_back(std::move(one));
        }
        subpattern.push_back(std::move(rep));
        return true;
    }

    // Reads inline flags from their first character c and consumes the token that ends them. With
    // ")" the flags go into the state and global is set; with ":" they are returned as the sets to
    // add and to remove for the group whose body comes next.
    std::pair<unsigned, unsigned> parse_flags(char32_t c, bool& global) {
        unsigned add = 0, del = 0;
        std::optional<std::u32string> t;
        if (c != '-') {
            while (true) {
                unsigned flag = flag_of(c);
                if (c == 'L')
                    throw source_.error("bad inline flags: cannot use 'L' flag with a str pattern");
                add |= flag;
                // Compares the type flags gathered so far with the one just read. After a and then
                // u the mask holds both bits, which differs from u alone, so (?au) is refused
                // while (?aa) passes.
                if ((flag & kTypeFlags) && (add & kTypeFlags) != flag)
                    throw source_.error(
                        "bad inline flags: flags 'a', 'u' and 'L' are incompatible");
                t = source_.get();
                if (!t) throw source_.error("missing -, : or )");
                c = (*t)[0];
                if (t->size() == 1 && (c == ')' || c == '-' || c == ':')) break;
                if (t->size() != 1 || !is_flag(c))
                    throw source_.error(t->size() == 1 && u_isalpha(UChar32(c))
                                            ? "unknown flag"
                                            : "missing -, : or )",
                                        std::int64_t(t->size()));
            }
        }
        if (c == ')') {
            // Global flags take effect through the state: the emitter starts from them, so they
            // also govern what was already parsed. The form has no minus part, because flags after
            // a minus must end in a colon.
            state_.flags |= add;
            global = true;
            return {0, 0};
        }
        if (add & kGlobalFlags)
            throw source_.error("bad inline flags: cannot turn on global flag", 1);
        if (c == '-') {
            t = source_.get();
            if (!t) throw source_.error("missing flag");
            c = (*t)[0];
            if (t->size() != 1 || !is_flag(c))
                throw source_.error(
                    t->size() == 1 && u_isalpha(UChar32(c)) ? "unknown flag" : "missing flag",
                    std::int64_t(t->size()));
            while (true) {
                unsigned flag = flag_of(c);
                // The type of a pattern can be replaced inside a group but not simply removed, so
                // these letters are refused after the minus.
                if (flag & (kTypeFlags | kLocale))
                    throw source_.error("bad inline flags: cannot turn off flags 'a', 'u' and 'L'");
                del |= flag;
                t = source_.get();
                if (!t) throw source_.error("missing :");
                c = (*t)[0];
                if (t->size() == 1 && c == ':') break;
                if (t->size() != 1 || !is_flag(c))
                    throw source_.error(
                        t->size() == 1 && u_isalpha(UChar32(c)) ? "unknown flag" : "missing :",
                        std::int64_t(t->size()));
            }
        }
        if (del & kGlobalFlags)
            throw source_.error("bad inline flags: cannot turn off global flag", 1);
        if (add & del) throw source_.error("bad inline flags: flag turned on and off", 1);
        return {add, del};
    }

    // Reads one alternative into a sequence and stops before "|", ")" or the end without consuming
    // it. The conditional in parse_group depends on this to find the "|" between its two branches.
    Seq parse(bool verbose, int nested, bool first) {
        DepthGuard guard;
        Seq subpattern;
        while (true) {
            if (source_.at_end()) break;
            if (source_.next_is('|') || source_.next_is(')')) break;
            const std::u32string this_tok = *source_.get();
            const char32_t c = this_tok[0];
            const bool plain = this_tok.size() == 1;

            // Only single-character tokens are skipped in verbose mode, so an escaped space or an
            // escaped # remains part of the pattern. White space inside brackets is safe from this
            // too, as parse_set reads it.
            if (verbose && plain) {
                if (is_whitespace_char(c)) continue;
                if (c == '#') {
                    while (true) {
                        auto t = source_.get();
                        if (!t || *t == U"\n") break;
                    }
                    // The skipped comment adds no node, so a repeat on the next line still applies
                    // to the item before the comment.
                    continue;
                }
            }
            if (!plain) {
                subpattern.push_back(escape(this_tok));
            } else if (c == '[') {
                subpattern.push_back(parse_set());
            } else if (c == '?' || c == '*' || c == '+' || c == '{') {
                // Works on the last item of subpattern, which it takes off and puts back wrapped
                // in a Repeat.
                parse_repeat(c, subpattern);
            } else if (c == '.') {
                subpattern.push_back(Node{Op::Any});
            } else if (c == '(') {
                if (!parse_group(subpattern, verbose, nested, first))
                    verbose = (state_.flags & VERBOSE) != 0;
            } else if (c == '^') {
                subpattern.push_back(at_node(At::Beginning));
            } else if (c == '$') {
                subpattern.push_back(at_node(At::End));
            } else {
                subpattern.push_back(literal(c));
            }
        }
        return subpattern;
    }

    // A group after "("; false when it was a global flags group (which changes `verbose`).
    bool parse_group(Seq& subpattern, bool verbose, int nested, bool first) {
        // The position of the opening parenthesis, already consumed. The errors for a missing ")"
        // and for misplaced global flags lead back to it.
        const std::int64_t start = source_.tell() - 1;
        bool capture = true, atomic = false;
        std::optional<std::u32string> name;
        unsigned add_flags = 0, del_flags = 0;
        if (source_.match('?')) {
            auto t = source_.get();
            if (!t) throw source_.error("unexpected end of pattern");
            const std::u32string ch = *t;
            // An escape after the question mark gives 0, which none of the branches below accepts,
            // so it ends in the "unknown extension" error.
            const char32_t c = ch.size() == 1 ? ch[0] : 0;
            if (c == 'P') {
                if (source_.match('<')) {
                    name = source_.getuntil('>', "group name");
                    source_.checkgroupname(*name, 1);
                } else if (source_.match('=')) {
                    // The name is read up to the closing parenthesis, which getuntil consumes, so
                    // this form returns without looking for another one.
                    std::u32string ref = source_.getuntil(')', "group name");
                    source_.checkgroupname(ref, 1);
                    auto gid = state_.lookup(ref);
                    if (!gid)
                        throw source_.error("unknown group name " + repr_of(ref),
                                            std::int64_t(ref.size()) + 1);
                    if (!state_.checkgroup(*gid))
                        throw source_.error("cannot refer to an open group",
                                            std::int64_t(ref.size()) + 1);
                    check_lookbehind_group(*gid);
                    Node n{Op::GroupRef};
                    n.group = *gid;
                    subpattern.push_back(std::move(n));
                    return true;
                } else {
                    auto t2 = source_.get();
                    if (!t2) throw source_.error("unexpected end of pattern");
                    throw source_.error("unknown extension ?P" + text_of(*t2),
                                        std::int64_t(t2->size()) + 2);
                }
            } else if (c == ':') {
                capture = false;
            } else if (c == '#') {
                // Skips by tokens, so an escaped parenthesis inside the comment doesn't end it. No
                // node is added: in a(?#x)* the repeat still applies to a.
                while (true) {
                    if (source_.at_end())
                        throw source_.error("missing ), unterminated comment",
                                            source_.tell() - start);
                    if (*source_.get() == U")") break;
                }
                return true;
            } else if (c == '=' || c == '!' || c == '<') {
                int dir = 1;
                char32_t kind = c;
                std::optional<std::size_t> saved_lookbehind;
                bool lookbehind_was_unset = false;
                if (c == '<') {
                    auto t2 = source_.get();
                    if (!t2) throw source_.error("unexpected end of pattern");
                    if (*t2 != U"=" && *t2 != U"!")
                        throw source_.error("unknown extension ?<" + text_of(*t2),
                                            std::int64_t(t2->size()) + 2);
                    kind = (*t2)[0];
                    dir = -1;
                    saved_lookbehind = state_.lookbehindgroups;
                    lookbehind_was_unset = !saved_lookbehind;
                    // Only the outermost look-behind stores the group count, and the same one
                    // clears it after its body. A nested look-behind leaves the stricter outer
                    // value in place.
                    if (lookbehind_was_unset) state_.lookbehindgroups = state_.groups();
                }
                Seq p = parse_sub(verbose, nested + 1);
                if (dir < 0 && lookbehind_was_unset) state_.lookbehindgroups.reset();
                if (!source_.match(')'))
                    throw source_.error("missing ), unterminated subpattern",
                                        source_.tell() - start);
                Node n{Op::Assert};
                n.dir = dir;
                // kind is the character that decides the sign: for a look-behind it was replaced
                // by the one after "<", so (?!...) and (?<!...) both end up negated.
                n.negate = kind == '!';
                n.subs.push_back(std::move(p));
                subpattern.push_back(std::move(n));
                return true;
            } else if (c == '(') {
                std::u32string condname = source_.getuntil(')', "group name");
                std::int64_t condgroup = 0;
                // A condition is either a group name, which must be known already, or a number,
                // which may refer to a group that opens further on.
                if (is_identifier(condname)) {
                    source_.checkgroupname(condname, 1);
                    auto gid = state_.lookup(condname);
                    if (!gid)
                        throw source_.error("unknown group name " + repr_of(condname),
                                            std::int64_t(condname.size()) + 1);
                    condgroup = *gid;
                } else {
                    const std::optional<std::u32string> number = group_number(condname);
                    if (!number)
                        throw source_.error("bad character in group name " + repr_of(condname),
                                            std::int64_t(condname.size()) + 1);
                    const std::u32string& digits = *number;
                    std::uint64_t v = parse_decimal(digits);
                    // Group 0 is the whole match and can't be tested while it is still being made.
                    if (v == 0)
                        throw source_.error("bad group number", std::int64_t(condname.size()) + 1);
                    if (v >= 1073741823u)
                        throw source_.error("invalid group reference " + without_zeros(digits),
                                            std::int64_t(condname.size()) + 1);
                    condgroup = std::int64_t(v);
                    // Just the first use of a number is recorded, so a later error about a missing
                    // group points at the earliest place that names it.
                    bool seen = false;
                    for (const auto& [g, pos] : state_.grouprefpos) seen = seen || g == condgroup;
                    if (!seen)
                        state_.grouprefpos.emplace_back(
                            condgroup, source_.tell() - std::int64_t(condname.size()) - 1);
                }
                check_lookbehind_group(condgroup);
                // Uses parse and not parse_sub, because here "|" separates the two branches
                // instead of adding alternatives. A third branch is refused below; more
                // alternatives need a group of their own.
                Seq yes = parse(verbose, nested + 1, false);
                Seq no;
                bool has_no = false;
                if (source_.match('|')) {
                    no = parse(verbose, nested + 1, false);
                    has_no = true;
                    if (source_.next_is('|'))
                        throw source_.error("conditional backref with more than two branches");
                }
                if (!source_.match(')'))
                    throw source_.error("missing ), unterminated subpattern",
                                        source_.tell() - start);
                Node n{Op::GroupRefExists};
                n.group = condgroup;
                n.has_no = has_no;
                n.subs.push_back(std::move(yes));
                n.subs.push_back(std::move(no));
                subpattern.push_back(std::move(n));
                return true;
            } else if (c == '>') {
                capture = false;
                atomic = true;
            } else if (is_flag(c) || c == '-') {
                bool global = false;
                auto [add, del] = parse_flags(c, global);
                if (global) {
                    // Nothing may have been added before the flags. Several such groups in a row
                    // are fine, as in (?i)(?m)a, since a flags group adds no node.
                    if (!first || !subpattern.empty())
                        throw source_.error("global flags not at the start of the expression",
                                            source_.tell() - start);
                    return false;
                }
                add_flags = add;
                del_flags = del;
                capture = false;
            } else {
                throw source_.error("unknown extension ?" + text_of(ch),
                                    std::int64_t(ch.size()) + 1);
            }
        }

        std::int64_t group = -1;
        if (capture) {
            // The number is given at the opening parenthesis, before the body is parsed, so in
            // ((a)b) the outer group is 1 and the inner one 2. The empty width entry added next
            // marks the group as open.
            group = std::int64_t(state_.groups());
            state_.groupwidths.emplace_back();
            // The extra 1 is group 0, which groups() counts and PCRE2's limit does not.
            if (state_.groups() > kMaxGroups + 1)
                throw source_.error("too many groups", name ? std::int64_t(name->size()) + 1 : 0);
            if (name) {
                if (auto ogid = state_.lookup(*name))
                    throw source_.error("redefinition of group name " + repr_of(*name) +
                                            " as group " + std::to_string(group) + "; was group " +
                                            std::to_string(*ogid),
                                        std::int64_t(name->size()) + 1);
                // Registered before the body is read, so a reference to the name from inside its
                // own group is found and reported as a reference to an open group, not as an
                // unknown name.
                state_.groupdict.emplace(*name, group);
            }
        }
        // Verbose mode has to be known while reading, so the group's flags are applied to it here.
        // Its other flags matter only in the output, and the emitter applies them.
        const bool sub_verbose = (verbose || (add_flags & VERBOSE)) && !(del_flags & VERBOSE);
        Seq p = parse_sub(sub_verbose, nested + 1);
        if (!source_.match(')'))
            throw source_.error("missing ), unterminated subpattern", source_.tell() - start);
        // Recording the width closes the group: from here on checkgroup accepts references to it.
        // It must follow the body, whose nodes the width is computed from.
        if (group >= 0) state_.groupwidths[std::size_t(group)] = width_of(p, state_);
        Node n{atomic ? Op::Atomic : Op::Group};
        n.group = group;
        n.add_flags = add_flags;
        n.del_flags = del_flags;
        n.subs.push_back(std::move(p));
        subpattern.push_back(std::move(n));
        return true;
    }

    Tokenizer& source_;
    State& state_;
};

// Python's compiler check: every look-behind has one fixed width.
void check_lookbehinds(const Seq& seq, const State& state) {
    for (const Node& n : seq) {
        DepthGuard guard;
        // The width must come out the same at both ends: (?<=ab|cd) gives {2,2} and passes,
        // (?<=a|bc) gives {1,2} and fails. The error has no text or position, since neither is
        // known here; compile_uncached adds the pattern.
        if (n.op == Op::Assert && n.dir < 0) {
            Width w = width_of(n.subs[0], state);
            if (w.lo != w.hi)
                throw PatternError("look-behind requires fixed-width pattern", "", -1);
        }
        // Goes on into the children of each node, a look-behind's own included, so nested ones are
        // checked as well.
        for (const Seq& s : n.subs) check_lookbehinds(s, state);
    }
}

// ---- the PCRE2 form -------------------------------------------------------------------------

struct Range {
    char32_t lo, hi;
};

// Python's 29 white-space code points as ranges, and the complement of a range list.
const std::vector<Range>& unicode_space_ranges() {
    // Built once, on the first call. Neighbouring code points are joined, so tab to carriage
    // return become one range; the merging, and complement() after it, expect the source list in
    // ascending order.
    static const std::vector<Range> r = [] {
        std::vector<Range> out;
        for (char32_t c : unicode::python_whitespace) {
            if (!out.empty() && out.back().hi + 1 == c)
                out.back().hi = c;
            else
                out.push_back({c, c});
        }
        return out;
    }();
    return r;
}
// The input must be sorted and free of overlaps, as next only moves forward. For the ASCII digits
// it gives 0 to 0x2F and 0x3A to 0x10FFFF. The surrogates remain inside the result and are cut out
// later by range_out.
std::vector<Range> complement(const std::vector<Range>& in) {
    std::vector<Range> out;
    char32_t next = 0;
    for (const Range& r : in) {
        if (r.lo > next) out.push_back({next, r.lo - 1});
        next = r.hi + 1;
    }
    if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
    return out;
}
const std::vector<Range> kAsciiDigit{{'0', '9'}};
// Listed in code point order, with the underscore between the two alphabets, because complement()
// needs it sorted.
const std::vector<Range> kAsciiWord{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const std::vector<Range> kAsciiSpace{{'\t', '\r'}, {' ', ' '}};

// The set of kAsciiWord as ready-made pattern text, for the look-arounds that at_out writes in
// place of \b and \B.
const char* kAsciiWordClass = "[0-9A-Z_a-z]";

// Python's case-insensitive matching (sre): a character matches a cased one when their lower
// cases agree, or are two lower-case characters of one upper case (i and dotless i, s and long
// s, sigma and final sigma, ...). sre's lower and upper case of a character are the first code
// points of its full mappings, so a character is cased when either differs from it: ß is
// (its upper case is "SS"), and matches ẞ, whose lower case is ß. The lower-case characters of
// one upper case are grouped by their whole upper case ("ST" for both ﬅ and ﬆ). PCRE2's case
// folding differs (U+0130 does not fold to i), so case-insensitive items are written out as the
// classes of characters Python matches.
char32_t python_lower(char32_t c) { return unicode::code_point_lower(c).front(); }
char32_t python_upper(char32_t c) { return unicode::code_point_upper(c).front(); }

// Inverse case mappings for Unicode patterns. A character's partners are all those with the same
// lower case (preimage), together with the other lower-case characters that share its upper case
// (fixes) and their preimages. add_case_members joins the two.
struct CaseTable {
    std::unordered_map<char32_t, std::vector<char32_t>>
        preimage;  // y -> every x != y, lower(x) == y
    std::unordered_map<char32_t, std::vector<char32_t>>
        fixes;  // lowercase -> other lowercases, same upper

    // Scans the code points once, on the first case-insensitive Unicode match that needs it, and
    // shares the result between threads. The initialisation of a function's static is thread-safe,
    // and the table isn't changed afterwards.
    static const CaseTable& get() {
        static const CaseTable table = [] {
            CaseTable t;
            std::map<std::u32string, std::vector<char32_t>> by_upper;
            for (char32_t c = 0; c <= 0x10FFFF; ++c) {
                // Jumps over the surrogates, which are not characters.
                if (c == 0xD800) c = 0xE000;
                // A code point no case mapping changes lowers and uppers to itself.
                if (!u_hasBinaryProperty(UChar32(c), UCHAR_CHANGES_WHEN_CASEMAPPED)) continue;
                const std::u32string lower = unicode::code_point_lower(c);
                // For k this collects K and the Kelvin sign U+212A, both of which have k as their
                // lower case.
                if (lower.front() != c) t.preimage[lower.front()].push_back(c);
                // Only characters that are their own lower case can be partners through a shared
                // upper case; the others are reached through preimage.
                if (lower.size() != 1 || lower.front() != c) continue;
                std::u32string upper = unicode::code_point_upper(c);
                if (upper.size() != 1 || upper.front() != c)
                    by_upper[std::move(upper)].push_back(c);
            }
            // Each character of a group of two or more is linked to all the others, so a lookup
            // works from whichever one the pattern contains. s and the long s U+017F meet here
            // under the upper case S.
            for (const auto& [upper, lowers] : by_upper) {
                if (lowers.size() < 2) continue;
                for (char32_t l : lowers)
                    for (char32_t other : lowers)
                        if (other != l) t.fixes[l].push_back(other);
            }
            return t;
        }();
        return table;
    }
};

char32_t case_lower(char32_t c, bool ascii) {
    if (ascii) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    return python_lower(c);
}

// False for characters without case, such as digits, which the emitter can then write as they are
// instead of as a class.
bool is_cased(char32_t c, bool ascii) {
    if (ascii) return is_ascii_letter(c);
    return python_lower(c) != c || python_upper(c) != c;
}

// Every character that matches `c` case-insensitively, `c` included.
void add_case_members(std::vector<char32_t>& out, char32_t c, bool ascii) {
    // May add the same character several times; as_items removes repeats. For k in a Unicode
    // pattern the list is k, k, K and U+212A. With the ASCII flag only the two ASCII forms are
    // added.
    out.push_back(c);
    if (!is_cased(c, ascii)) return;
    const char32_t lo = case_lower(c, ascii);
    if (ascii) {
        out.push_back(lo);
        out.push_back(lo - 32);
        return;
    }
    const CaseTable& t = CaseTable::get();
    auto add = [&](char32_t y) {
        out.push_back(y);
        if (auto it = t.preimage.find(y); it != t.preimage.end())
            out.insert(out.end(), it->second.begin(), it->second.end());
    };
    add(lo);
    // Partners through the upper case bring their own preimages with them, which is why both steps
    // go through add.
    if (auto it = t.fixes.find(lo); it != t.fixes.end())
        for (char32_t f : it->second) add(f);
}

// Code points as class items, sorted and merged into ranges.
std::vector<SetItem> as_items(std::vector<char32_t> points) {
    // Sorting brings equal and neighbouring points together. The list k, k, K, U+212A gives three
    // items, K, k and U+212A; the repeated k turns its item into a range from k to k, which is
    // written as a single character.
    std::sort(points.begin(), points.end());
    std::vector<SetItem> out;
    for (char32_t c : points) {
        if (!out.empty() && out.back().hi + 1 >= c) {
            out.back().hi = std::max(out.back().hi, c);
            out.back().kind = SetItem::Range;
        } else {
            out.push_back(SetItem{SetItem::Char, c, c});
        }
    }
    return out;
}

// The items of a class under IGNORECASE: each character with its case partners; ranges too
// wide to walk are kept as written.
std::vector<SetItem> case_items(const std::vector<SetItem>& items, bool ascii) {
    std::vector<SetItem> out;
    std::vector<char32_t> points;
    for (const SetItem& item : items) {
        if (item.kind == SetItem::Cat || item.hi - item.lo > 0x3000) {
            out.push_back(item);
            continue;
        }
        // Widens a character or range point by point. Categories were passed on unchanged above:
        // they are written the same with or without IGNORECASE.
        for (char32_t c = item.lo; c <= item.hi; ++c) add_case_members(points, c, ascii);
    }
    for (const SetItem& r : as_items(std::move(points))) out.push_back(r);
    return out;
}

// Writes the tree as PCRE2 pattern text. The flags travel down as an argument, so a scoped group
// changes them for its own subtree alone and nothing has to be restored afterwards. The text grows
// in out_, and emitted_ tells items_out whether the class being written received any member.
class Emitter {
public:
    std::string run(const Seq& root, unsigned flags) {
        out_.clear();
        seq(root, flags);
        return std::move(out_);
    }

private:
    // Looks for a capturing group at any depth. repeat_out asks this before it writes a child's
    // text more than once, since a second copy of "(" would take a new number and shift all later
    // groups.
    static bool has_captures(const Seq& s) {
        for (const Node& n : s) {
            if (n.op == Op::Group && n.group >= 0) return true;
            for (const Seq& sub : n.subs)
                if (has_captures(sub)) return true;
        }
        return false;
    }

    void hex(char32_t c) {
        static const char* digits = "0123456789abcdef";
        char buf[16];
        int n = 0;
        // Digits come out lowest first and are then written in reverse. The loop runs at least
        // once, so U+0000 gives \x{0} and not empty braces.
        do {
            buf[n++] = digits[c & 0xF];
            c >>= 4;
        } while (c);
        out_ += "\\x{";
        while (n) out_ += buf[--n];
        out_ += '}';
    }
    static bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

    // Only ASCII letters and digits are written bare; everything else becomes a hexadecimal
    // escape. No character of the source pattern can thus act as PCRE2 syntax, inside a class or
    // outside, and the output stays pure ASCII.
    void char_out(char32_t c) {
        if ((c >= '0' && c <= '9') || is_ascii_letter(c))
            out_ += char(c);
        else
            hex(c);
    }

    void range_out(char32_t lo, char32_t hi) {
        // Surrogates never occur in UTF-8 text, and PCRE2 refuses to name them.
        if (lo <= 0xDFFF && hi >= 0xD800) {
            // Writes the parts below and above the surrogates: 0x3A to 0x10FFFF becomes 0x3A to
            // 0xD7FF and 0xE000 to 0x10FFFF. A range wholly inside them writes nothing and leaves
            // emitted_ false.
            if (lo < 0xD800) range_out(lo, 0xD7FF);
            if (hi > 0xDFFF) range_out(0xE000, hi);
            return;
        }
        char_out(lo);
        if (hi != lo) {
            out_ += '-';
            char_out(hi);
        }
        emitted_ = true;
    }
    void ranges_out(const std::vector<Range>& rs) {
        for (const Range& r : rs) range_out(r.lo, r.hi);
    }

    // Writes a category as members of an open class. Under the ASCII flag it lists ranges;
    // otherwise digits and word characters use PCRE2's own Unicode escapes, and white space is
    // still listed, because the two dialects don't agree on it.
    void category_in_class(Category c, unsigned flags) {
        const bool ascii = flags & ASCII;
        switch (c) {
            case Category::Digit:
                if (ascii) return ranges_out(kAsciiDigit);
                out_ += "\\d";
                break;
            case Category::NotDigit:
                if (ascii) return ranges_out(complement(kAsciiDigit));
                out_ += "\\D";
                break;
            case Category::Word:
                if (ascii) return ranges_out(kAsciiWord);
                out_ += "\\w";
                break;
            case Category::NotWord:
                if (ascii) return ranges_out(complement(kAsciiWord));
                out_ += "\\W";
                break;
            case Category::Space:
                return ranges_out(ascii ? kAsciiSpace : unicode_space_ranges());
            case Category::NotSpace:
                return ranges_out(complement(ascii ? kAsciiSpace : unicode_space_ranges()));
        }
        emitted_ = true;
    }

    void set_out(const Node& n, unsigned flags) {
        // Case partners are added to the members before the negation is applied, so [^k] without
        // regard to case excludes K as well.
        if (flags & IGNORECASE) return items_out(case_items(n.set, flags & ASCII), n.negate, flags);
        // A lone category needs no brackets: [\d] is written as \d. White space falls through to
        // the general form, having no escape that fits, and so do negated classes.
        if (!n.negate && n.set.size() == 1 && n.set[0].kind == SetItem::Cat && !(flags & ASCII)) {
            switch (n.set[0].cat) {
                case Category::Digit:
                    out_ += "\\d";
                    return;
                case Category::NotDigit:
                    out_ += "\\D";
                    return;
                case Category::Word:
                    out_ += "\\w";
                    return;
                case Category::NotWord:
                    out_ += "\\W";
                    return;
                default:
                    break;
            }
        }
        items_out(n.set, n.negate, flags);
    }

    void items_out(const std::vector<SetItem>& items, bool negate, unsigned flags) {
        // Remembers where the class starts so that it can be cut off again if no member is
        // written.
        std::size_t mark = out_.size();
        out_ += negate ? "[^" : "[";
        emitted_ = false;
        for (const SetItem& item : items) {
            if (item.kind == SetItem::Cat)
                category_in_class(item.cat, flags);
            else
                range_out(item.lo, item.hi);
        }
        // Happens when the members were all surrogates, which UTF-8 text can't contain. Such a
        // class matches nothing, written (?!), and its negation matches any character. Empty
        // brackets can't be used, as PCRE2 would read the closing one as a member.
        if (!emitted_) {
            out_.resize(mark);
            out_ += negate ? "(?s:.)" : "(?!)";
            return;
        }
        out_ += ']';
    }

    void at_out(At a, unsigned flags) {
        const bool ascii = flags & ASCII;
        switch (a) {
            case At::Beginning:
                // Says that no character other than a newline stands before this place. That is
                // true at the start and after every newline, including one that ends the text,
                // where PCRE2's own multi-line ^ doesn't match.
                out_ += (flags & MULTILINE) ? "(?<![^\\n])" : "\\A";
                break;
            case At::End:
                // Without MULTILINE, $ matches at the very end and also just before a final
                // newline. \Z below accepts only the very end, so it becomes \z.
                out_ += (flags & MULTILINE) ? "(?![^\\n])" : "(?=\\n?\\z)";
                break;
            case At::BeginningString:
                out_ += "\\A";
                break;
            case At::EndString:
                out_ += "\\z";
                break;
            case At::Boundary:
                // PCRE2 runs with Unicode word characters, so the ASCII form has to be spelled
                // out: a word character on exactly one side. For \B the two cases are a word
                // character on both sides or on neither.
                if (ascii) {
                    out_ += std::string("(?:(?<=") + kAsciiWordClass + ")(?!" + kAsciiWordClass +
                            ")|(?<!" + kAsciiWordClass + ")(?=" + kAsciiWordClass + "))";
                } else {
                    out_ += "\\b";
                }
                break;
            case At::NonBoundary:
                // Python's \B never matches in an empty text.
                out_ += "(?!\\A\\z)";
                if (ascii) {
                    out_ += std::string("(?:(?<=") + kAsciiWordClass + ")(?=" + kAsciiWordClass +
                            ")|(?<!" + kAsciiWordClass + ")(?!" + kAsciiWordClass + "))";
                } else {
                    out_ += "\\B";
                }
                break;
        }
    }

    // Chooses the shortest form of a count: 0 and unbounded gives *, 0 to 1 gives ?, 3 to 3 gives
    // {3}. Both bounds must lie within PCRE2's limit, which repeat_out checks first.
    static std::string quant(std::uint64_t min, std::uint64_t max) {
        if (max == kMaxRepeat) {
            if (min == 0) return "*";
            if (min == 1) return "+";
            return "{" + std::to_string(min) + ",}";
        }
        if (min == 0 && max == 1) return "?";
        if (min == max) return "{" + std::to_string(min) + "}";
        return "{" + std::to_string(min) + "," + std::to_string(max) + "}";
    }

    // X{n} for any n: nested repeats of at most 65535.
    // `x` is an atom (a group, a class or one character).
    static std::string exact(const std::string& x, std::uint64_t n) {
        // Worked through for 70000: the chunk is 65535 copies, it fits once, and 4465 are left,
        // which gives (?:x{65535}){1}x{4465}. A quotient above the limit is split again by the
        // recursive call.
        if (n <= kPcreMaxCount) return x + "{" + std::to_string(n) + "}";
        std::string chunk = "(?:" + x + "{" + std::to_string(kPcreMaxCount) + "})";
        std::string out = exact(chunk, n / kPcreMaxCount);
        if (n % kPcreMaxCount) out += x + "{" + std::to_string(n % kPcreMaxCount) + "}";
        return out;
    }
    // X{0,k} for any k: (X{0,c}){0,q} X{0,r} reaches every count up to q*c + r.
    static std::string upto(const std::string& x, std::uint64_t k, const std::string& lazy) {
        // For 70000 this gives (?:x{0,65535}){0,1}x{0,4465}. The lazy mark has to go on every
        // level, or the inner or outer part would still prefer more copies.
        if (k <= kPcreMaxCount) return x + "{0," + std::to_string(k) + "}" + lazy;
        std::string chunk = "(?:" + x + "{0," + std::to_string(kPcreMaxCount) + "}" + lazy + ")";
        std::string out = upto(chunk, k / kPcreMaxCount, lazy);
        if (k % kPcreMaxCount) out += x + "{0," + std::to_string(k % kPcreMaxCount) + "}" + lazy;
        return out;
    }

    void repeat_out(const Node& n, unsigned flags) {
        // The child is rendered into out_ itself, so the text so far is set aside and put back
        // afterwards. Its rendering is needed as a separate string because a large count uses it
        // several times.
        std::string saved = std::move(out_);
        out_.clear();
        seq(n.subs[0], flags);
        std::string x = std::move(out_);
        out_ = std::move(saved);
        const std::string suffix = n.kind == RepeatKind::Lazy         ? "?"
                                   : n.kind == RepeatKind::Possessive ? "+"
                                                                      : "";
        // A one-character item is quantified bare, so PCRE2 compiles one counted opcode
        // instead of copying a group once per count.
        const Seq& child = n.subs[0];
        if (child.size() == 1 && (child[0].op == Op::Literal || child[0].op == Op::NotLiteral ||
                                  child[0].op == Op::Any || child[0].op == Op::In)) {
            // Already an atom: a character, an escape, a class or a group.
        } else {
            // The group makes the suffix apply to the whole child and not just to its last
            // character: ab repeated must become (?:ab)* and not ab*.
            x = "(?:" + x + ")";
        }
        // An unbounded max is no obstacle, since it is written as an open end and not as a number.
        const bool fits = n.min <= kPcreMaxCount && (n.max == kMaxRepeat || n.max <= kPcreMaxCount);
        if (fits) {
            out_ += x + quant(n.min, n.max) + suffix;
            return;
        }
        if (has_captures(n.subs[0]))
            throw PatternError("repetition counts above 65535 are not supported for groups", "",
                               -1);
        const std::string lazy = n.kind == RepeatKind::Lazy ? "?" : "";
        // The required copies come first and the optional ones after them: {65536,70000} is
        // exactly 65536 followed by up to 4464 more. With a min of 0 the first part is left out.
        std::string body = n.min ? exact(x, n.min) : "";
        if (n.max == kMaxRepeat)
            body += x + "*" + lazy;
        else if (n.max > n.min)
            body += upto(x, n.max - n.min, lazy);
        // A possessive repeat of several parts can't carry one "+" suffix, so an atomic group
        // around them forbids giving back what they took.
        out_ += n.kind == RepeatKind::Possessive ? "(?>" + body + ")" : "(?:" + body + ")";
    }

    void seq(const Seq& s, unsigned flags) {
        for (const Node& n : s) node(n, flags);
    }

    // Writes one node. Capturing parentheses are written only for the pattern's own capturing
    // groups and everything else uses a non-capturing form, so PCRE2 numbers the groups exactly as
    // the parser did. The references and Pattern::groups() depend on that.
    void node(const Node& n, unsigned flags) {
        DepthGuard guard;
        switch (n.op) {
            case Op::Literal:
            case Op::NotLiteral:
                // Case-insensitivity is written out as a class of partners instead of switching on
                // PCRE2's option: k becomes a class of K, k and U+212A. Characters without case
                // take the plain branches below.
                if ((flags & IGNORECASE) && is_cased(n.ch, flags & ASCII)) {
                    std::vector<char32_t> members;
                    add_case_members(members, n.ch, flags & ASCII);
                    items_out(as_items(std::move(members)), n.op == Op::NotLiteral, flags);
                } else if (n.op == Op::Literal) {
                    // A surrogate can't occur in the UTF-8 subject, so as a literal it never
                    // matches; its negation below matches every character.
                    if (is_surrogate(n.ch))
                        out_ += "(?!)";
                    else
                        char_out(n.ch);
                } else if (is_surrogate(n.ch)) {
                    out_ += "(?s:.)";
                } else {
                    out_ += "[^";
                    char_out(n.ch);
                    out_ += ']';
                }
                break;
            case Op::Any:
                out_ += (flags & DOTALL) ? "(?s:.)" : "[^\\n]";
                break;
            case Op::In:
                set_out(n, flags);
                break;
            case Op::At:
                at_out(n.at, flags);
                break;
            case Op::Branch:
                // The parentheses confine the alternation: without them, a|bc followed by d would
                // attach d to the last alternative alone.
                out_ += "(?:";
                for (std::size_t i = 0; i < n.subs.size(); ++i) {
                    if (i) out_ += '|';
                    seq(n.subs[i], flags);
                }
                out_ += ')';
                break;
            case Op::Group: {
                // The changed flags go to the children only. The emitted group shows no flags
                // itself, because each child is already written out in their meaning.
                unsigned inner = (flags | n.add_flags) & ~n.del_flags;
                out_ += n.group >= 0 ? "(" : "(?:";
                seq(n.subs[0], inner);
                out_ += ')';
                break;
            }
            case Op::Atomic:
                out_ += "(?>";
                seq(n.subs[0], flags);
                out_ += ')';
                break;
            case Op::Repeat:
                repeat_out(n, flags);
                break;
            case Op::Assert:
                out_ += n.dir < 0 ? (n.negate ? "(?<!" : "(?<=") : (n.negate ? "(?!" : "(?=");
                seq(n.subs[0], flags);
                out_ += ')';
                break;
            case Op::GroupRef:
                // The braces keep a digit that follows from joining the group number. What the
                // group matched is known only at run time and can't be written out as a class, so
                // this is the one place where PCRE2's own case-insensitive mode is used.
                out_ += std::string((flags & IGNORECASE) ? "(?i:" : "(?:") + "\\g{" +
                        std::to_string(n.group) + "})";
                break;
            case Op::GroupRefExists:
                out_ += "(?(" + std::to_string(n.group) + ")";
                seq(n.subs[0], flags);
                if (n.has_no) {
                    out_ += '|';
                    seq(n.subs[1], flags);
                }
                out_ += ')';
                break;
        }
    }

    std::string out_;
    bool emitted_ = false;
};

// ---- PCRE2 resources ------------------------------------------------------------------------

pcre2_code* compile_pcre2(const std::string& translated, const std::string& original,
                          bool anchored) {
    // Shared compile settings, made once and then only read. The emitter adds parentheses of its
    // own, so a pattern nests deeper in its translated form than as written, and the nesting limit
    // has to leave room for that.
    struct Context {
        pcre2_compile_context* ctx;
        Context() {
            ctx = pcre2_compile_context_create(nullptr);
            if (!ctx) throw MemoryError("out of memory compiling a regular expression");
            pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
            pcre2_set_parens_nest_limit(ctx, 4000);
        }
        ~Context() { pcre2_compile_context_free(ctx); }
    };
    static const Context context;
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Skipping the UTF check is sound because the emitter writes nothing but ASCII. \C is
    // forbidden because it would match a single byte and could split a character.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK | PCRE2_NEVER_BACKSLASH_C |
                            (anchored ? PCRE2_ANCHORED : 0);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                     translated.size(), options, &error, &offset, context.ctx);
    if (!code) {
        if (error == PCRE2_ERROR_NOMEMORY)
            throw MemoryError("out of memory compiling a regular expression");
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error, buffer, sizeof buffer);
        throw PatternError(reinterpret_cast<const char*>(buffer), original, -1);
    }
    // JIT where the platform has it; the interpreter otherwise.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
}

// Whether PCRE2 made machine code for this pattern. The result of the JIT call is ignored on
// compiling, so the size of the code tells; Matcher::run needs the answer because pcre2_jit_match
// accepts only patterns that have it.
bool has_jit(const pcre2_code* code) {
    std::size_t size = 0;
    return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &size) == 0 && size > 0;
}

// What matching may use. The JIT keeps its backtracking frames on a stack of its own: each
// thread has a small one, and a match that outgrows it runs again on a large one made for
// that match alone and unmapped after it, so a long repetition matches (a million repeats of
// a group take some 24 MiB) while a thread keeps little between matches. The interpreter,
// used where a pattern has no JIT code, keeps its frames on the heap, to the same bound.
constexpr std::size_t kThreadJitStack = 8 * 1024 * 1024;
constexpr std::size_t kLargeJitStack = 256 * 1024 * 1024;
constexpr std::uint32_t kHeapLimitKiB = kLargeJitStack / 1024;
// A heap vector of frames above this is given back when the operation that grew it ends.
constexpr std::size_t kKeptFrames = 1024 * 1024;

// Per thread: the match context (limits, JIT stack) and a reusable match-data block.
struct ThreadMatch {
    // Owns its PCRE2 objects through plain pointers, and data_memory holds the address of this
    // object for its callback, so it must stay where it was built. thread_match() returns a
    // reference for that reason.
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_general_context* data_memory = nullptr;  // the match data's, which sees its frames
    pcre2_match_data* data = nullptr;
    // The number of offset pairs the current block can hold, or 0 without a block. match_limit
    // likewise remembers the value last set on the context, and large_frames is raised by allocate
    // and cleared by trim.
    std::uint32_t pairs = 0;
    std::uint32_t match_limit = 0;
    bool large_frames = false;

    ThreadMatch() {
        context = pcre2_match_context_create(nullptr);
        data_memory = pcre2_general_context_create(&allocate, &release, this);
        // A constructor that throws gets no destructor call, so whichever of the two was made is
        // freed here. PCRE2's free functions accept null.
        if (!context || !data_memory) {
            pcre2_match_context_free(context);
            pcre2_general_context_free(data_memory);
            throw MemoryError("out of memory matching a regular expression");
        }
        jit_stack = pcre2_jit_stack_create(32 * 1024, kThreadJitStack, nullptr);
        // If the stack couldn't be made, none is assigned and the JIT uses its small built-in one.
        // Matches that outgrow that are still retried on the large stack.
        if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
        pcre2_set_depth_limit(context, 10000000);
        pcre2_set_heap_limit(context, kHeapLimitKiB);
    }
    ~ThreadMatch() {
        pcre2_match_data_free(data);
        pcre2_general_context_free(data_memory);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
    static void* allocate(PCRE2_SIZE size, void* self) {
        // PCRE2 obtains the interpreter's heap frames through the match data's allocator, so a big
        // request here shows that the block has grown. It is only noted; freeing it in the middle
        // of a match is impossible.
        if (size > kKeptFrames) static_cast<ThreadMatch*>(self)->large_frames = true;
        return std::malloc(size);
    }
    static void release(void* block, void*) { std::free(block); }

    pcre2_match_data* data_for(std::size_t groups) {
        // One pair is for the whole match. At least 16 are allocated below, so that switching
        // between patterns with few groups reuses one block; a block is replaced only when it is
        // too small, and pointers to the old one are then invalid.
        std::uint32_t want = std::uint32_t(groups + 1);
        if (!data || pairs < want) {
            pcre2_match_data_free(data);
            pairs = std::max<std::uint32_t>(want, 16);
            data = pcre2_match_data_create(pairs, data_memory);
            if (!data) {
                pairs = 0;
                throw MemoryError("out of memory matching a regular expression");
            }
        }
        return data;
    }
    // Gives back a match-data block whose frames grew large (freed with the block).
    void trim() noexcept {
        if (!large_frames) return;
        pcre2_match_data_free(data);
        data = nullptr;
        pairs = 0;
        large_frames = false;
    }
    // The backtracking budget grows with the subject, so long texts searched by simple
    // patterns never hit it, while exponential backtracking does, early.
    void set_limit(std::size_t subject_size) {
        // Up to 100,000 bytes the budget is the fixed minimum of 10,000,000; beyond that it is 100
        // per byte, so a subject of 1,000,000 bytes gets 100,000,000. It is then cut to what
        // PCRE2's 32-bit setting can hold.
        std::uint64_t limit = std::max<std::uint64_t>(10000000, std::uint64_t(subject_size) * 100);
        limit = std::min<std::uint64_t>(limit, 0xFFFFFFFFu);
        if (limit != match_limit) {
            pcre2_set_match_limit(context, std::uint32_t(limit));
            match_limit = std::uint32_t(limit);
        }
    }
    // `run(context)` again with a large JIT stack, made for it and unmapped after it.
    template <class Run>
    int on_large_stack(Run&& run) {
        // The context must get the thread's own stack back before the large one is freed, or the
        // next match would run on freed memory. run must not throw, as both steps are plain
        // statements after it.
        pcre2_jit_stack* large = pcre2_jit_stack_create(32 * 1024, kLargeJitStack, nullptr);
        if (!large) throw MemoryError("out of memory matching a regular expression");
        pcre2_jit_stack_assign(context, nullptr, large);
        const int rc = run(context);
        pcre2_jit_stack_assign(context, nullptr, jit_stack);
        pcre2_jit_stack_free(large);
        return rc;
    }
};

ThreadMatch& thread_match() {
    thread_local ThreadMatch tm;
    return tm;
}

}  // namespace

// ---- Pattern ----------------------------------------------------------------------------------

Pattern::~Pattern() {
    pcre2_code_free(static_cast<pcre2_code*>(code_));
    pcre2_code_free(static_cast<pcre2_code*>(anchored_code_));
}

// Gives -1 for an unknown name, which Template turns into an IndexError.
std::int64_t Pattern::group_index(std::string_view name) const {
    const auto it = names_.find(std::string(name));
    return it == names_.end() ? -1 : std::int64_t(it->second);
}

// The whole path from text to compiled pattern: tokenize, parse, check, translate, compile with
// PCRE2. The checks after the parse need the final flags and the full number of groups, so they
// can't be moved into it, and their order decides which error a pattern with several faults
// reports.
std::shared_ptr<const Pattern> compile_uncached(std::string_view pattern, unsigned flags) {
    const std::string original(pattern);
    Tokenizer source(utf8::decode(pattern), original);
    State state;
    state.flags = flags;
    Parser parser(source, state);
    Seq root = parser.parse_sub((flags & VERBOSE) != 0, 0);

    // Python's fix_flags for a text pattern.
    if (state.flags & kLocale) throw ValueError("cannot use LOCALE flag with a str pattern");
    // Each flags group has been checked by itself, but the combination can still arise between the
    // caller's flags and a global group, or from two groups such as (?a)(?u).
    if ((state.flags & ASCII) && (state.flags & UNICODE))
        throw ValueError("ASCII and UNICODE flags are incompatible");
    // The parser stops before a closing parenthesis that it did not open, as in a)b, so text left
    // over here means just that.
    if (!source.at_end()) throw source.error("unbalanced parenthesis");
    // All groups are known now, so the numbers that conditionals used can be verified. The
    // position stored with each makes the error point at the number and not at the end.
    for (const auto& [g, pos] : state.grouprefpos) {
        if (g >= std::int64_t(state.groups()))
            throw PatternError("invalid group reference " + std::to_string(g), original, pos);
    }
    try {
        // The checker throws without knowing the pattern, so the error is raised again with its
        // text. The emitter's error is completed in the same way.
        check_lookbehinds(root, state);
    } catch (const PatternError& e) {
        throw PatternError(e.msg(), original, -1);
    }

    auto p = std::shared_ptr<Pattern>(new Pattern());
    p->text_ = original;
    // The count in the state includes group 0, which callers of groups() don't expect.
    p->groups_ = state.groups() - 1;
    for (const auto& [name, g] : state.groupdict)
        p->names_.emplace(utf8::encode(name), std::size_t(g));
    Emitter emitter;
    try {
        p->translated_ = emitter.run(root, state.flags);
    } catch (const PatternError& e) {
        throw PatternError(e.msg(), original, -1);
    }
    // The same translation is compiled twice: the first code searches forward, for search and sub,
    // while the anchored one can match only at its starting offset, for match and
    // matches_at_start.
    p->code_ = compile_pcre2(p->translated_, original, false);
    p->anchored_code_ = compile_pcre2(p->translated_, original, true);
    p->jit_ = has_jit(static_cast<pcre2_code*>(p->code_));
    p->anchored_jit_ = has_jit(static_cast<pcre2_code*>(p->anchored_code_));
    return p;
}

// ---- the cache ------------------------------------------------------------------------------

namespace {

// map and order contain the same keys, and both change together under the mutex. The patterns are
// shared, so removing an entry doesn't disturb a caller that still holds one.
struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const Pattern>> map;
    // In order of insertion, not of use: a hit leaves the queue as it is.
    std::deque<std::string> order;  // oldest first
};

Cache& cache() {
    static Cache c;
    return c;
}

// The flags take a fixed number of bytes at the front, so two different pairs of flags and pattern
// can't run together into the same key, whatever bytes the pattern contains.
std::string cache_key(std::string_view pattern, unsigned flags) {
    std::string key(reinterpret_cast<const char*>(&flags), sizeof flags);
    key.append(pattern);
    return key;
}

}  // namespace

// Looks in the thread's last entry, then in the shared cache, and compiles only if both fail. A
// pattern that doesn't compile throws before anything is stored, so it is parsed again on each
// call.
std::shared_ptr<const Pattern> compile(std::string_view pattern, unsigned flags) {
    // One entry per thread in front of the shared cache: an array matched against one
    // pattern takes no lock per element.
    struct Last {
        unsigned flags = 0;
        std::string text;
        std::shared_ptr<const Pattern> pattern;
    };
    thread_local Last last;
    // The entry owns a share of the pattern, so it stays valid after the shared cache has dropped
    // it. The test for a non-null pattern keeps the initial empty entry from answering for an
    // empty text with flags 0.
    if (last.pattern && last.flags == flags && last.text == pattern) return last.pattern;

    std::string key = cache_key(pattern, flags);
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        auto it = c.map.find(key);
        if (it != c.map.end()) {
            last = {flags, std::string(pattern), it->second};
            return it->second;
        }
    }
    // Done without the lock, so that a slow pattern doesn't hold up other threads. Two threads may
    // compile the same one at once; the first to insert it wins, and the other simply uses its own
    // equal copy.
    std::shared_ptr<const Pattern> compiled = compile_uncached(pattern, flags);
    {
        std::lock_guard lock(c.mutex);
        // The key joins the queue only if the map took it, which keeps one queue entry per
        // pattern. The map gets a copy of the key, so it can be moved into the queue afterwards.
        if (c.map.emplace(key, compiled).second) {
            c.order.push_back(std::move(key));
            while (c.order.size() > cache_capacity) {
                c.map.erase(c.order.front());
                c.order.pop_front();
            }
        }
    }
    last = {flags, std::string(pattern), compiled};
    return compiled;
}

// Counts the shared cache alone, not the entry each thread keeps for itself.
std::size_t cache_size() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.map.size();
}

// ---- matching -------------------------------------------------------------------------------

struct Matcher {
    // One PCRE2 match from byte `start`; true on a match (spans in the thread's match data).
    static bool run(const Pattern& p, bool anchored, std::string_view subject, std::size_t start,
                    std::uint32_t options, pcre2_match_data* data) {
        // The limits sit on the thread's context and depend on the subject's size, so they are set
        // before each match and not once.
        ThreadMatch& tm = thread_match();
        tm.set_limit(subject.size());
        auto* code = static_cast<pcre2_code*>(anchored ? p.anchored_code_ : p.code_);
        const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
        // JIT code on an ASCII subject from its start: PCRE2's own checks before the JIT
        // (offset, options, the subject's UTF-8) all pass, so the JIT runs directly.
        const bool direct = (anchored ? p.anchored_jit_ : p.jit_) && start == 0 && options == 0 &&
                            utf8::is_ascii(subject);
        // Wrapped in a function so that the very same call can be repeated on another stack. The
        // direct form passes the same data and context and skips only the checks.
        auto attempt = [&](pcre2_match_context* context) {
            return direct ? pcre2_jit_match(code, text, subject.size(), 0, 0, data, context)
                          : pcre2_match(code, text, subject.size(), start, options, data, context);
        };
        int rc = attempt(tm.context);
        // Only an exhausted JIT stack is worth a second try. If the large stack is too small as
        // well, the same code comes back and is reported below as too complex.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = tm.on_large_stack(attempt);
        if (rc >= 0) return true;
        switch (rc) {
            case PCRE2_ERROR_NOMATCH:
                return false;
            case PCRE2_ERROR_MATCHLIMIT:
            case PCRE2_ERROR_DEPTHLIMIT:
            case PCRE2_ERROR_HEAPLIMIT:
            case PCRE2_ERROR_JIT_STACKLIMIT:
                raise_too_complex();
            case PCRE2_ERROR_NOMEMORY:
                throw MemoryError("out of memory matching a regular expression");
            default:
                // PCRE2's error codes are negative and its UTF-8 errors run downwards from ERR1 to
                // ERR21, hence the comparison that looks reversed.
                if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
                    throw ValueError("text is not valid UTF-8");
                PCRE2_UCHAR buffer[256];
                pcre2_get_error_message(rc, buffer, sizeof buffer);
                throw RuntimeError(reinterpret_cast<const char*>(buffer));
        }
    }

    static Match take(const Pattern& p, std::string_view subject, pcre2_match_data* data) {
        Match m;
        take(p, subject, data, m);
        return m;
    }

    // Copies the byte offsets out of the thread's match data, which the next match on the thread
    // overwrites. The vector keeps its memory when m is used again, which spares an allocation per
    // subject.
    static void take(const Pattern& p, std::string_view subject, pcre2_match_data* data, Match& m) {
        m.subject_ = subject;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        const std::size_t pairs = p.groups() + 1;
        m.spans_.resize(pairs * 2);
        const std::uint32_t have = pcre2_get_ovector_count(data);
        for (std::size_t i = 0; i < pairs; ++i) {
            // A group that took no part, such as the second in (a)|(b) matched against "a", gets
            // npos at both ends. The block may hold more pairs than the pattern has, so the loop
            // counts by the pattern's groups.
            bool set = i < have && ov[2 * i] != PCRE2_UNSET;
            m.spans_[2 * i] = set ? ov[2 * i] : std::string_view::npos;
            m.spans_[2 * i + 1] = set ? ov[2 * i + 1] : std::string_view::npos;
        }
    }
};

// Group 0 is the whole match and counts as valid here; a number outside the pattern raises and
// does not read past the spans.
bool Match::matched(std::int64_t n) const {
    if (n < 0 || std::size_t(n) > groups()) throw IndexError("no such group");
    return spans_[2 * std::size_t(n)] != std::string_view::npos;
}

// A group that took no part gives an empty view, the same as one that matched the empty string.
// matched() tells the two apart.
std::string_view Match::group(std::int64_t n) const {
    if (!matched(n)) return {};
    std::size_t b = spans_[2 * std::size_t(n)], e = spans_[2 * std::size_t(n) + 1];
    return e >= b ? subject_.substr(b, e - b) : std::string_view();
}

namespace {
// The thread's match data for one operation, trimmed when the operation ends, however it ends.
class MatchScope {
public:
    // tm_ must be declared before data_: members are initialised in that order, and data_ is
    // obtained through tm_.
    explicit MatchScope(std::size_t groups) : tm_(thread_match()), data_(tm_.data_for(groups)) {}
    MatchScope(const MatchScope&) = delete;
    MatchScope& operator=(const MatchScope&) = delete;
    ~MatchScope() { tm_.trim(); }
    pcre2_match_data* data() const noexcept { return data_; }

private:
    ThreadMatch& tm_;
    pcre2_match_data* data_;
};
}  // namespace

// Tests without building a Match, so no offsets are copied.
bool matches_at_start(const Pattern& p, std::string_view subject) {
    const MatchScope scope(p.groups());
    return Matcher::run(p, true, subject, 0, 0, scope.data());
}

std::optional<Match> match(const Pattern& p, std::string_view subject) {
    const MatchScope scope(p.groups());
    if (!Matcher::run(p, true, subject, 0, 0, scope.data())) return std::nullopt;
    return Matcher::take(p, subject, scope.data());
}

std::optional<Match> search(const Pattern& p, std::string_view subject) {
    const MatchScope scope(p.groups());
    if (!Matcher::run(p, false, subject, 0, 0, scope.data())) return std::nullopt;
    return Matcher::take(p, subject, scope.data());
}

// The form for loops over many subjects: it writes into the caller's Match and reuses its storage.
// On failure m keeps what it held before.
bool search(const Pattern& p, std::string_view subject, Match& m) {
    const MatchScope scope(p.groups());
    if (!Matcher::run(p, false, subject, 0, 0, scope.data())) return false;
    Matcher::take(p, subject, scope.data(), m);
    return true;
}

// ---- templates --------------------------------------------------------------------------------

Template::Template(std::string_view repl, const Pattern& p) {
    // Splits the replacement text once, so that expand can run per match without reading escapes
    // again. The result alternates between literal pieces and group numbers, with neighbouring
    // literal characters and escapes gathered into one piece. It fits only patterns with the
    // groups of p, against which the numbers are checked.
    Tokenizer s(utf8::decode(repl), std::string(repl));
    std::string literal;
    auto addgroup = [&](std::int64_t index, std::int64_t pos) {
        if (index > std::int64_t(p.groups()))
            throw s.error("invalid group reference " + std::to_string(index), pos);
        // The literal gathered so far has to become a piece before the group does, or the output
        // order would change. Its size is added first because the next line moves the text away.
        if (!literal.empty()) {
            literal_size_ += literal.size();
            pieces_.push_back({std::move(literal), -1});
            literal.clear();
        }
        pieces_.push_back({{}, index});
        has_groups_ = true;
    };
    while (auto t = s.get()) {
        const std::u32string& this_tok = *t;
        if (this_tok[0] != '\\' || this_tok.size() == 1) {
            utf8::append(literal, this_tok[0]);
            continue;
        }
        const char32_t c = this_tok[1];
        if (c == 'g') {
            if (!s.match('<')) throw s.error("missing <");
            std::u32string name = s.getuntil('>', "group name");
            std::int64_t index = 0;
            if (is_identifier(name)) {
                s.checkgroupname(name, 1);
                index = p.group_index(utf8::encode(name));
                // A well-formed name that the pattern lacks is an IndexError, unlike malformed
                // names, which are pattern errors with a position.
                if (index < 0) throw IndexError("unknown group name " + repr_of(name));
            } else {
                const std::optional<std::u32string> digits = group_number(name);
                if (!digits)
                    throw s.error("bad character in group name " + repr_of(name),
                                  std::int64_t(name.size()) + 1);
                std::uint64_t v = parse_decimal(*digits);
                if (v >= 1073741823u)
                    throw s.error("invalid group reference " + without_zeros(*digits),
                                  std::int64_t(name.size()) + 1);
                index = std::int64_t(v);
            }
            addgroup(index, std::int64_t(name.size()) + 1);
        } else if (c == '0') {
            // \0 takes up to two more octal digits and is always a character: \012 gives 10, a
            // newline. Group 0 has to be written \g<0>.
            std::u32string digits = U"0";
            if (s.next_in(is_oct)) {
                digits += *s.get();
                if (s.next_in(is_oct)) digits += *s.get();
            }
            utf8::append(literal, parse_radix(digits, 8) & 0xFF);
        } else if (is_digit(c)) {
            std::u32string tok = this_tok;
            bool octal = false;
            if (s.next_in(is_digit)) {
                tok += *s.get();
                // The same rule as in patterns: \101 is the letter A, while \12 and \18 are group
                // numbers. The octal flag keeps the digits from being used a second time as a
                // group below.
                if (is_oct(c) && is_oct(tok[2]) && s.next_in(is_oct)) {
                    tok += *s.get();
                    octal = true;
                    std::uint32_t v = parse_radix(tok.substr(1), 8);
                    if (v > 0377)
                        throw s.error(
                            "octal escape value " + text_of(tok) + " outside of range 0-0o377",
                            std::int64_t(tok.size()));
                    utf8::append(literal, v);
                }
            }
            if (!octal)
                addgroup(std::int64_t(parse_decimal(tok.substr(1))), std::int64_t(tok.size()) - 1);
        } else {
            char32_t v = 0;
            switch (c) {
                case 'a':
                    v = 7;
                    break;
                case 'b':
                    // In a replacement \b is a backspace, since there is nothing for a word
                    // boundary to match.
                    v = 8;
                    break;
                case 'f':
                    v = 12;
                    break;
                case 'n':
                    v = 10;
                    break;
                case 'r':
                    v = 13;
                    break;
                case 't':
                    v = 9;
                    break;
                case 'v':
                    v = 11;
                    break;
                case '\\':
                    v = '\\';
                    break;
                default:
                    if (is_ascii_letter(c))
                        throw s.error("bad escape " + text_of(this_tok),
                                      std::int64_t(this_tok.size()));
                    // Any other escaped character stays as written, backslash included.
                    literal += '\\';
                    utf8::append(literal, c);
                    // Goes on with the next token, skipping the append after the switch, which
                    // would add a zero character.
                    continue;
            }
            utf8::append(literal, v);
        }
    }
    // Text after the last group has not been stored yet, because addgroup is what flushes it
    // otherwise.
    if (!literal.empty()) {
        literal_size_ += literal.size();
        pieces_.push_back({std::move(literal), -1});
    }
}

// Appends to out without clearing it, as sub collects its whole result there. A group that took no
// part in the match adds nothing.
void Template::expand(const Match& m, std::string& out) const {
    for (const Piece& piece : pieces_) {
        if (piece.group < 0)
            out += piece.literal;
        else
            out += m.group(piece.group);
    }
}

// Replaces the matches from left to right. With x* and the replacement "-", the text "abxd" gives
// "-a-b--d-": empty matches at 0 and 1, x at 2, then empty ones at 3 and 4. The one at 3 counts
// although it touches the match of x, because only an empty match bars another empty one at the
// same place.
std::string sub(const Pattern& p, const Template& repl, std::string_view subject) {
    const MatchScope scope(p.groups());
    pcre2_match_data* data = scope.data();
    std::string out;
    std::size_t pos = 0;      // where the next search starts
    std::size_t copied = 0;   // subject bytes already written
    bool last_empty = false;  // the previous match was empty and ended at `pos`
    const std::uint64_t limit = settings::max_elements();
    std::uint64_t points = 0;  // code points written so far
    std::uint32_t check = 0;   // the subject's UTF-8 is checked once, by the first match
    while (pos <= subject.size()) {
        // After an empty match, the next search starts at the same position but may not be empty
        // there. Without the option it would find the same match for ever; moving on by hand could
        // miss a longer match at that position or split a character.
        std::uint32_t options = check | (last_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
        if (!Matcher::run(p, false, subject, pos, options, data)) break;
        // The first search began at byte 0, so it has covered the whole subject. Checking again
        // for each match would make the time grow with the square of the length.
        check = PCRE2_NO_UTF_CHECK;
        Match m = Matcher::take(p, subject, data);
        const std::size_t before = out.size();
        out.append(subject.substr(copied, m.start() - copied));
        repl.expand(m, out);
        // Counts only what this round appended, which keeps the total work proportional to the
        // output. The size is tested within the loop, so a replacement that multiplies the text is
        // stopped as it grows and not at the end.
        points += utf8_length(std::string_view(out).substr(before));
        if (points > limit) check_size(points, "a regular-expression substitution");
        copied = m.end();
        last_empty = m.start() == m.end();
        pos = m.end();
    }
    // The text after the last match, or the whole subject if there was none.
    out.append(subject.substr(copied));
    return out;
}

// Reads the replacement anew on each call; for many subjects, build the Template once and use the
// form above.
std::string sub(const Pattern& p, std::string_view repl, std::string_view subject) {
    return sub(p, Template(repl, p), subject);
}

}  // namespace expression::regex
