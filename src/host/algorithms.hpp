// The host's array algorithms: ordering with missing values set apart (`np_sort`) and
// de-duplication by Python's equality (`np_unique`, with the positions it rests on).
//
/// Both read an array of any shape in row order and give one dimension.
/// Example:
///   Array a = Array::from_values({Value::integer(3), Value(), Value::integer(1)});
///   algorithms::np_sort(a, "desc", "first");   // object [None, 3, 1]
///   algorithms::np_unique(Array::from_values({Value::integer(1), Value::boolean(true)}));
///                                               // int64 [1]
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "expression/value.hpp"

namespace expression {
class FixedTextColumn;
}

namespace expression::algorithms {

/// NumPy's `take` along one axis: a new 1-D array of the elements of `src` (1-D, contiguous)
/// at `positions`, in that order, of its element type and text width.
Array take(const Array& src, std::span<const std::int64_t> positions);

/// NumPy's ravel: the elements of `a` in row order as a contiguous 1-D array (`a` itself
/// when it already is one, else a copy).
Array ravel(const Array& a);

/// A new 1-D array of `a`'s elements, the missing ones (null, NaN) as one block at the end
/// (`na_position` "last") or at the start ("first"), the others ascending ("asc") or
/// descending ("desc"); stable in both directions (equal elements keep their input order).
/// Same element type (and text width). Numbers order numerically (False before True), texts
/// by code point, dates and date-times by instant; objects of kinds Python cannot order
/// against each other raise TypeError "'<' not supported between instances of 'int' and
/// 'str'" (the first present element's type and the first type that differs from it). Where a
/// caller's date, date-time or time of day is among them, each pair with one is ordered by
/// that object's own `<` (HostObject::orders), and a pair that cannot be ordered raises the
/// error NumPy's sort of the same present elements meets first.
/// Another word raises ValueError.
Array np_sort(const Array& a, std::string_view order = "asc",
              std::string_view na_position = "last");

/// `np_sort` of a column of fixed-width texts (any shape, read in row order), its rows as
/// they are: a new 1-D column of its width, ascending or descending by code point; the words
/// are checked as `np_sort` checks them. Nothing when the column would pass the size limit.
std::shared_ptr<FixedTextColumn> np_sort_rows(const FixedTexts& t, std::string_view order,
                                              std::string_view na_position);

/// The first `count` elements (0 <= count < its size) of `np_sort(a, order, "last")` for an
/// array of booleans, numbers or texts, in a new 1-D array of `a`'s element type (and text
/// width), found without ordering the others: ties in input order, NaN last either way.
/// Example: np_sort_leading(int64 [3, 1, 3, 2], "desc", 2)  // int64 [3, 3]
Array np_sort_leading(const Array& a, std::string_view order, std::int64_t count);

/// The same for a column of fixed-width texts (see `np_sort_rows`): a new 1-D column of its
/// width holding the first `count` rows; nothing when that column would pass the size limit.
std::shared_ptr<FixedTextColumn> np_sort_rows_leading(const FixedTexts& t, std::string_view order,
                                                      std::int64_t count);

/// The distinct values of an array read in row order: `first` holds the flat position of
/// each one's first occurrence, in order of appearance; `group` (when asked for) gives, for
/// every flat position, the index in `first` of its value.
struct Distinct {
    Storage<std::int64_t> first;
    Storage<std::int64_t> group;
};

/// How NaN elements are told apart: as one value, as NumPy groups them, or each one a value
/// of its own, as the keys of a Python dict (NaN equals nothing).
enum class Nans : bool { OneValue, EachOwn };

/// Hash-based, linear in the input, with Python's equality (1, 1.0 and True are one value;
/// null is a value; -0.0 is 0.0; NaN by `nans`). No element is ever ordered against another.
/// TypeError "unhashable type: 'list'" for a list, mapping or array in an object array.
Distinct distinct(const Array& a, bool with_groups = false, Nans nans = Nans::OneValue);

/// `distinct` of texts given as UTF-8, in order: equal bytes are one value; a view without
/// data stands for null, one value apart from every text (the empty one and "None" included).
Distinct distinct_texts(std::span<const std::string_view> texts, bool with_groups = false);

/// Each distinct element of `a` once, at the place of its first occurrence (not sorted), in
/// a new 1-D array of `a`'s element type.
Array np_unique(const Array& a, Nans nans = Nans::OneValue);

}  // namespace expression::algorithms
