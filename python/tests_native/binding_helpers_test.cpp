// The binding helpers that no public function reaches yet, run against the embedded interpreter:
// dims and shapes from Python (`ItemOrTuple`, `into_dim_array`, `normalize_dims`,
// `normalize_dim_optional`), the conversion of core errors and the exception barrier. Raised
// exceptions are read back through the C API: exact class, str() and the single argument.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kol/error.h"
#include "kol/numeric.h"
#include "kol/util/alloc_failure.h"
#include "kol/util/assert.h"
#include "py/util/pyref.h"
#include "py/util/error.h"
#include "kol/storage/scalar.h"
#include "py/ops/common/broadcast.h"
#include "py/ops/common/dispatch.h"
#include "py/ops/common/operand.h"
#include "py/util/item_or_tuple.h"

namespace kol::py {
namespace {

// ---- reading Python state back ----

// Takes the pending exception off the thread, normalised. Written against the C API directly so
// the code under test is not its own oracle.
PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 on the interpreter hands over one exception object, already normalised, and clears
  // the indicator; with nothing pending the result is an empty PyRef.
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return PyRef();
  // Before 3.12 the fetched value may be a bare argument or null. Normalising makes it an instance
  // of `type`, which the callers rely on when they read its class and args.
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch gave three owned references; two are dropped here and the third goes to the
  // caller.
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

// Used while building failure messages, so an object whose str() fails yields a placeholder and
// leaves no new exception behind.
std::string str_of(PyObject* o) {
  PyRef s = PyRef::steal(PyObject_Str(o));
  const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<str() failed>";
  }
  // `text` points into `s`; the returned string is built from it before `s` is released.
  return text;
}

std::string type_name(PyObject* type) { return reinterpret_cast<PyTypeObject*>(type)->tp_name; }

// The pending exception is exactly of class `type` (not a subclass) and its args are the one str
// `text`; the exception is cleared either way.
testing::AssertionResult raised(PyObject* type, std::string_view text) {
  // Taken off the thread first, so the attribute lookups below run with no exception pending and a
  // failed check does not spill into the next one.
  PyRef e = fetch_exception();
  if (!e) return testing::AssertionFailure() << "no exception set, expected " << type_name(type);
  PyObject* got = reinterpret_cast<PyObject*>(Py_TYPE(e.get()));
  // Compares the class pointer itself. A match that accepted subclasses would let a RecursionError
  // pass for a RuntimeError, a difference that the error conversion test depends on.
  if (got != type) {
    return testing::AssertionFailure() << "raised " << type_name(got) << " (" << str_of(e.get()) << "), expected "
                                       << type_name(type);
  }
  // The args are checked as well as the text, since str() would look the same for an exception
  // built from some other object that prints alike.
  PyRef args = PyRef::steal(PyObject_GetAttrString(e.get(), "args"));
  if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
    // A failed lookup of `args` sets an exception of its own, which must not outlive this check.
    PyErr_Clear();
    return testing::AssertionFailure() << "args of the exception are not one str: " << str_of(args.get());
  }
  const std::string got_text = str_of(PyTuple_GET_ITEM(args.get(), 0));
  if (got_text != text) {
    return testing::AssertionFailure() << "text \"" << got_text << "\", expected \"" << text << "\"";
  }
  return testing::AssertionSuccess();
}

// The pending exception is exactly of class `type`, whatever its text; cleared either way.
testing::AssertionResult raised_class(PyObject* type) {
  // Meant for errors whose wording belongs to the interpreter, such as the OverflowError of an
  // integer conversion.
  PyRef e = fetch_exception();
  if (!e) return testing::AssertionFailure() << "no exception set, expected " << type_name(type);
  PyObject* got = reinterpret_cast<PyObject*>(Py_TYPE(e.get()));
  if (got != type) {
    return testing::AssertionFailure() << "raised " << type_name(got) << " (" << str_of(e.get()) << "), expected "
                                       << type_name(type);
  }
  return testing::AssertionSuccess();
}

// The pending exception rendered "Class: text" and cleared; empty when none is set.
std::string pending() {
  // Mostly streamed after an assertion. The streamed part runs only when the assertion fails, so a
  // passing one leaves the thread's state as it was.
  PyRef e = fetch_exception();
  return e ? std::string(Py_TYPE(e.get())->tp_name) + ": " + str_of(e.get()) : std::string();
}

// Clears what it finds, so one leaked exception is reported once and does not disturb later
// checks.
testing::AssertionResult no_exception() {
  PyRef e = fetch_exception();
  if (!e) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "unexpected " << Py_TYPE(e.get())->tp_name << ": " << str_of(e.get());
}

// One fresh Python namespace per test: `exec` runs statements in it, `eval` evaluates expressions
// against it. A test must not leave an exception set.
class PyFixture : public testing::Test {
 public:
  // Lets free helpers such as `operand_of` evaluate in the test's namespace, as `eval` is
  // protected.
  PyRef eval_public(const char* expr) { return eval(expr); }

 protected:
  void SetUp() override {
    ns_ = PyRef::steal(PyDict_New());
    ASSERT_TRUE(ns_);
    // The sources use names such as `range` and `tuple` and class statements, all of which are
    // looked up in the builtins. PyEval_GetBuiltins lends its reference and the dict takes its
    // own.
    ASSERT_EQ(PyDict_SetItemString(ns_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
  }
  void TearDown() override { EXPECT_TRUE(no_exception()) << "a test left an exception set"; }

  void exec(const char* source) {
    // Globals and locals are one dict, so a class or function defined here is visible inside later
    // functions and to `eval`. On failure the ASSERT leaves only this helper; the test body goes
    // on.
    PyRef r = PyRef::steal(PyRun_String(source, Py_file_input, ns_.get(), ns_.get()));
    ASSERT_TRUE(r) << str_of(fetch_exception().get());
  }
  // A new reference to the value of `expr`; a failure fails the test.
  PyRef eval(const char* expr) {
    PyRef r = PyRef::steal(PyRun_String(expr, Py_eval_input, ns_.get(), ns_.get()));
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    // The caller gets an empty PyRef on failure and must check it before use.
    EXPECT_TRUE(r) << expr << ": " << str_of(fetch_exception().get());
    return r;
  }
  // The str() of the exception that evaluating `expr` raises: the interpreter's own text, as an oracle.
  std::string error_text_of(const char* expr) {
    // Here a result is the failure: the expression is expected to raise, and the exception is
    // consumed so that TearDown finds none.
    PyRef r = PyRef::steal(PyRun_String(expr, Py_eval_input, ns_.get(), ns_.get()));
    EXPECT_FALSE(r) << expr << " did not raise";
    PyRef e = fetch_exception();
    return e ? str_of(e.get()) : std::string();
  }

  PyRef ns_;
};

// ---- ItemOrTuple::extract ----

using ItemOrTupleTest = PyFixture;

// Copies a span or another range into a vector of its plain value type, so that a `span<const T>`
// compares with an expected `vector<T>` and prints its elements on failure.
template <std::ranges::range R>
auto to_vector(const R& r) {
  return std::vector<std::ranges::range_value_t<R>>(std::ranges::begin(r), std::ranges::end(r));
}

// Covers what counts as an int (bool and any object with `__index__`), both ends of i32, and
// tuples including the empty one and a subclass.
TEST_F(ItemOrTupleTest, ExtractI32) {
  exec(
      "class Idx:\n"
      "    def __index__(self): return -7\n"
      "class Tup(tuple): pass\n");
  struct Case {
    const char* expr;
    bool item;
    std::vector<std::int32_t> values;
    // Defaults to the number of expected values, so it must stay declared after `values`. Only the
    // 12-element case sets it: 9 values are read, NDIM_MAX being 8, while the count stays 12.
    std::size_t count = values.size();
  };
  const Case cases[] = {
      {"3", true, {3}},
      {"-1", true, {-1}},
      {"True", true, {1}},
      {"Idx()", true, {-7}},
      {"2**31 - 1", true, {std::numeric_limits<std::int32_t>::max()}},
      {"-2**31", true, {std::numeric_limits<std::int32_t>::min()}},
      {"()", false, {}},
      {"(0, -1, 0)", false, {0, -1, 0}},
      {"(False, Idx(), 5)", false, {0, -7, 5}},
      {"Tup((4, 2))", false, {4, 2}},
      {"tuple(range(9))", false, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      // read no further than one value past NDIM_MAX; the count is the tuple's length
      {"tuple(range(12))", false, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    PyRef o = eval(c.expr);
    ASSERT_TRUE(o);
    auto r = ItemOrTuple<std::int32_t>::extract(o.get());
    ASSERT_TRUE(r.has_value()) << pending();
    // CPython turns a result returned with an exception still set into a SystemError, so success
    // also has to leave the indicator clear.
    EXPECT_TRUE(no_exception());
    EXPECT_EQ(r->is_item(), c.item);
    EXPECT_EQ(to_vector(r->values()), c.values);
    EXPECT_EQ(r->count(), c.count);
    // `values()` covers both forms; here each form's own accessor must agree with it.
    if (c.item) {
      EXPECT_EQ(r->item_value(), c.values[0]);
    } else {
      EXPECT_EQ(to_vector(r->tuple_values()), c.values);
    }
  }
}

TEST_F(ItemOrTupleTest, ExtractWrongTypeNamesTheType) {
  // Looking up `__name__` on a class goes through its metaclass, so this makes the lookup raise
  // although the class does have a name. `MyList` shows that a list subclass is refused like a
  // list, under its own name.
  exec(
      "class Meta(type):\n"
      "    def __getattribute__(cls, name):\n"
      "        if name == '__name__': raise AttributeError('hidden')\n"
      "        return super().__getattribute__(name)\n"
      "class Nameless(metaclass=Meta): pass\n"
      "class MyList(list): pass\n");
  struct Case {
    const char* expr;
    const char* text;
  };
  const Case cases[] = {
      {"[0, 1]", "expected an int, or a tuple of ints, got list"},
      {"1.5", "expected an int, or a tuple of ints, got float"},
      {"'3'", "expected an int, or a tuple of ints, got str"},
      {"None", "expected an int, or a tuple of ints, got NoneType"},
      {"MyList()", "expected an int, or a tuple of ints, got MyList"},
      // The name lookup itself fails: a question mark stands in, the lookup's error is dropped.
      {"Nameless()", "expected an int, or a tuple of ints, got ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    PyRef o = eval(c.expr);
    ASSERT_TRUE(o);
    EXPECT_FALSE(ItemOrTuple<std::int32_t>::extract(o.get()).has_value());
    EXPECT_TRUE(raised(PyExc_TypeError, c.text));
  }
}

// Errors of a tuple's element and of the iteration reach the caller as the interpreter raised them.
TEST_F(ItemOrTupleTest, ExtractPassesConversionErrorsOn) {
  // Both helpers raise something other than TypeError, which shows whether an error is passed on
  // or swapped for the "expected an int" text. `BadIter` fails before any element is read,
  // `BadIndex` while one is being converted.
  exec(
      "import operator\n"
      "class BadIter(tuple):\n"
      "    def __iter__(self): raise ValueError('no iteration today')\n"
      "class BadIndex:\n"
      "    def __index__(self): raise KeyError('inner')\n");
  // The wording of these TypeErrors is the interpreter's and can differ between its versions, so
  // it is asked for rather than written down here.
  const std::string float_element = error_text_of("operator.index(1.5)");
  const std::string str_element = error_text_of("operator.index('x')");
  // An empty text means "any text" in the cases below, so a lookup that produced nothing would
  // quietly weaken them.
  ASSERT_FALSE(float_element.empty());

  struct Case {
    const char* expr;
    PyObject* type;
    std::string text;  // empty: any text
  };
  // The single 1.5 of the previous test gets the binding's own text, while 1.5 inside a tuple
  // keeps the interpreter's: only a single value has its TypeError replaced.
  const Case cases[] = {
      {"(0, 1.5)", PyExc_TypeError, float_element},
      {"(0, 'x', 2)", PyExc_TypeError, str_element},
      {"BadIter((1, 2))", PyExc_ValueError, "no iteration today"},
      {"(1, BadIndex())", PyExc_KeyError, "'inner'"},
      // A single value whose conversion fails with something other than TypeError keeps it.
      {"BadIndex()", PyExc_KeyError, "'inner'"},
      {"2**31", PyExc_OverflowError, ""},
      {"-2**31 - 1", PyExc_OverflowError, ""},
      {"(1, 2**31)", PyExc_OverflowError, ""},
      {"2**70", PyExc_OverflowError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    PyRef o = eval(c.expr);
    ASSERT_TRUE(o);
    EXPECT_FALSE(ItemOrTuple<std::int32_t>::extract(o.get()).has_value());
    if (c.text.empty()) {
      EXPECT_TRUE(raised_class(c.type));
    } else {
      PyRef e = fetch_exception();
      ASSERT_TRUE(e);
      EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), c.type) << Py_TYPE(e.get())->tp_name;
      // Compares str() rather than the argument as `raised` does: str(KeyError('inner')) carries
      // quotes, while its argument does not.
      EXPECT_EQ(str_of(e.get()), c.text);
    }
  }
}

// A tuple subclass is walked with the iteration protocol, so an overridden __iter__ is honoured.
TEST_F(ItemOrTupleTest, TupleSubclassIsIterated) {
  // `tuple.__iter__` is named explicitly because `iter(self)` would call this override again
  // without end. Reading the tuple's slots directly would give 1, 2, 3 instead of the expected 10,
  // 20, 30.
  exec(
      "class Scaled(tuple):\n"
      "    def __iter__(self): return iter([10 * x for x in tuple.__iter__(self)])\n");
  PyRef o = eval("Scaled((1, 2, 3))");
  ASSERT_TRUE(o);
  auto r = ItemOrTuple<std::int32_t>::extract(o.get());
  ASSERT_TRUE(r.has_value()) << pending();
  EXPECT_FALSE(r->is_item());
  EXPECT_EQ(to_vector(r->values()), (std::vector<std::int32_t>{10, 20, 30}));
}

TEST_F(ItemOrTupleTest, ExtractOtherWidths) {
  {
    // Both ends of the i64 range, which a detour through a narrower type or a double would damage.
    PyRef o = eval("(-1, 2**63 - 1, -2**63)");
    auto r = ItemOrTuple<std::int64_t>::extract(o.get());
    ASSERT_TRUE(r.has_value()) << pending();
    EXPECT_EQ(to_vector(r->values()), (std::vector<std::int64_t>{-1, std::numeric_limits<std::int64_t>::max(),
                                                                 std::numeric_limits<std::int64_t>::min()}));
  }
  {
    // The top of u64 does not fit in i64, so this fails if sizes are read through a signed
    // conversion.
    PyRef o = eval("(0, 2**64 - 1)");
    auto r = ItemOrTuple<std::uint64_t>::extract(o.get());
    ASSERT_TRUE(r.has_value()) << pending();
    EXPECT_EQ(to_vector(r->values()), (std::vector<std::uint64_t>{0, std::numeric_limits<std::uint64_t>::max()}));
  }
  // One step past each end of i64: the value must be refused, not wrapped to the opposite end.
  for (const char* expr : {"2**63", "-2**63 - 1"}) {
    SCOPED_TRACE(expr);
    PyRef o = eval(expr);
    EXPECT_FALSE(ItemOrTuple<std::int64_t>::extract(o.get()).has_value());
    EXPECT_TRUE(raised_class(PyExc_OverflowError));
  }
  // Negative and too large sizes keep the conversion's OverflowError; a wrong type gets ours.
  for (const char* expr : {"-1", "(1, -1)", "2**64", "-2**64"}) {
    SCOPED_TRACE(expr);
    PyRef o = eval(expr);
    EXPECT_FALSE(ItemOrTuple<std::uint64_t>::extract(o.get()).has_value());
    EXPECT_TRUE(raised_class(PyExc_OverflowError));
  }
  // A list is refused before its elements matter: [1] holds a valid size and still gets the
  // TypeError.
  PyRef o = eval("[1]");
  EXPECT_FALSE(ItemOrTuple<std::uint64_t>::extract(o.get()).has_value());
  EXPECT_TRUE(raised(PyExc_TypeError, "expected an int, or a tuple of ints, got list"));
}

// ---- into_dim_array ----

TEST(DimArrayTest, AtMostEightValuesUnchecked) {
  // These tests build `ItemOrTuple` in C++ through `item` and `tuple`, so no Python object is
  // needed; the interpreter must still be running, since failures are Python exceptions.
  struct Case {
    const char* name;
    ItemOrTuple<std::int32_t> in;
    std::vector<std::int32_t> out;
  };
  // Exactly at the limit, with repeated, negative and large values: the length is the one thing
  // judged at this stage, as no ndim is known yet.
  const std::vector<std::int32_t> eight = {7, -1, 0, 0, 3, -8, 100, 2};
  const Case cases[] = {
      {"item", ItemOrTuple<std::int32_t>::item(-5), {-5}},
      {"empty", ItemOrTuple<std::int32_t>::tuple({}), {}},
      {"duplicates and negatives", ItemOrTuple<std::int32_t>::tuple({1, 1, -1}), {1, 1, -1}},
      {"eight", ItemOrTuple<std::int32_t>::tuple(eight), eight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `into_dim_array` can be called only on an rvalue, as it consumes the object, so each const
    // case is copied into a temporary first.
    auto r = ItemOrTuple<std::int32_t>(c.in).into_dim_array();
    ASSERT_TRUE(r.has_value()) << pending();
    EXPECT_EQ(to_vector(r->span()), c.out);
  }
  EXPECT_TRUE(no_exception());
}

TEST(DimArrayTest, NineValuesRefused) {
  // One value past the limit, the smallest length that must fail.
  auto a = ItemOrTuple<std::int32_t>::tuple(std::vector<std::int32_t>(9, 0)).into_dim_array();
  EXPECT_FALSE(a.has_value());
  EXPECT_TRUE(raised(PyExc_ValueError, "Number of dimensions 9 exceeds the maximum supported 8"));

  // The message gives the length of the input, 40, and not the point at which the limit was
  // passed.
  auto b = ItemOrTuple<std::uint64_t>::tuple(std::vector<std::uint64_t>(40, 1)).into_dim_array();
  EXPECT_FALSE(b.has_value());
  EXPECT_TRUE(raised(PyExc_ValueError, "Number of dimensions 40 exceeds the maximum supported 8"));
}

TEST(DimArrayTest, OtherWidthsPassValuesThrough) {
  // The -1 of a target shape has a meaning for later code, so it has to come through unchanged, as
  // does the smallest i64.
  auto shape = ItemOrTuple<std::int64_t>::tuple({-1, 4, std::numeric_limits<std::int64_t>::min()}).into_dim_array();
  ASSERT_TRUE(shape.has_value()) << pending();
  EXPECT_EQ(to_vector(shape->span()), (std::vector<std::int64_t>{-1, 4, std::numeric_limits<std::int64_t>::min()}));

  // A single item becomes an array of one value, here the largest u64, which a signed step on the
  // way would turn into -1.
  auto size = ItemOrTuple<std::uint64_t>::item(std::numeric_limits<std::uint64_t>::max()).into_dim_array();
  ASSERT_TRUE(size.has_value()) << pending();
  EXPECT_EQ(to_vector(size->span()), (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}));
}

// ---- normalize_dims and normalize_dim_optional ----

constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
// The extremes exercise the range check itself: kI32Min has no negation in i32, and kI32Max must
// not wrap when it is compared with ndim.
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// An empty `error` marks a case that succeeds with `out`; otherwise `out` is ignored and the
// ValueError must match exactly.
TEST(NormalizeDimsTest, Table) {
  struct Case {
    std::vector<std::int32_t> dims;
    std::size_t ndim;
    std::vector<std::size_t> out;  // when `error` is empty
    std::string error;             // the ValueError's text
  };
  // Worked through: {2, -2, 0} on 3 dims gives {2, 1, 0}, as -2 + 3 = 1. On 2 dims {-1, 1} gives
  // {1, 1}: two spellings of one dim are both kept, so finding duplicates is left to the caller.
  // With ndim 0 no dim is valid, not even 0 or -1. The largest size_t as ndim would look like -1
  // if it were narrowed to a signed type before the check.
  const Case cases[] = {
      {{0, -1}, 3, {0, 2}, ""},
      {{-3}, 3, {0}, ""},
      {{2, -2, 0}, 3, {2, 1, 0}, ""},
      {{1, 1}, 2, {1, 1}, ""},
      {{-1, 1}, 2, {1, 1}, ""},
      {{}, 0, {}, ""},
      {{}, 8, {}, ""},
      {{-8, 7}, 8, {0, 7}, ""},
      {{-4}, 3, {}, "dim -4 is out of bounds for array of dimension 3"},
      {{3}, 3, {}, "dim 3 is out of bounds for array of dimension 3"},
      {{0}, 0, {}, "dim 0 is out of bounds for array of dimension 0"},
      {{-1}, 0, {}, "dim -1 is out of bounds for array of dimension 0"},
      // The first invalid dim is reported.
      {{0, 5, -9}, 3, {}, "dim 5 is out of bounds for array of dimension 3"},
      {{kI32Min}, 8, {}, "dim -2147483648 is out of bounds for array of dimension 8"},
      {{kI32Max}, 8, {}, "dim 2147483647 is out of bounds for array of dimension 8"},
      // ndim is checked first, even with no dims.
      {{}, 9, {}, "Number of dimensions 9 exceeds the maximum supported 8"},
      {{0}, 9, {}, "Number of dimensions 9 exceeds the maximum supported 8"},
      {{0}, std::numeric_limits<std::size_t>::max(), {},
       "Number of dimensions 18446744073709551615 exceeds the maximum supported 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.dims) + " ndim " + std::to_string(c.ndim));
    auto r = normalize_dims(c.dims, c.ndim);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << pending();
      EXPECT_EQ(to_vector(r->span()), c.out);
      // Success must leave the thread's exception indicator clear as well.
      EXPECT_TRUE(no_exception());
    } else {
      EXPECT_FALSE(r.has_value());
      EXPECT_TRUE(raised(PyExc_ValueError, c.error));
    }
  }
}

TEST(NormalizeDimsTest, OptionalDim) {
  // The text names the condition and not the actual ndim, so the same string serves 0, 2 and 9
  // dims.
  constexpr const char* kMissing = "dim must be specified for arrays with ndim != 1";
  struct Case {
    std::optional<std::int32_t> dim;
    std::size_t ndim;
    std::size_t out;    // when `error` is empty
    std::string error;  // the ValueError's text
  };
  // Without a dim only ndim 1 has an unambiguous answer, 0. With one, the rule is that of a single
  // dim: -1 on 3 dims gives 2, -20 on 20 dims gives 0. An ndim of 9 without a dim reports the
  // missing dim, as this function has no limit on ndim.
  const Case cases[] = {
      {std::nullopt, 1, 0, ""},
      {std::nullopt, 0, 0, kMissing},
      {std::nullopt, 2, 0, kMissing},
      {std::nullopt, 9, 0, kMissing},
      {2, 3, 2, ""},
      {-1, 3, 2, ""},
      {-3, 3, 0, ""},
      {-4, 3, 0, "dim -4 is out of bounds for array of dimension 3"},
      {3, 3, 0, "dim 3 is out of bounds for array of dimension 3"},
      {0, 0, 0, "dim 0 is out of bounds for array of dimension 0"},
      {0, 1, 0, ""},
      // No limit of 8 here.
      {15, 20, 15, ""},
      {-20, 20, 0, ""},
      {kI32Min, 3, 0, "dim -2147483648 is out of bounds for array of dimension 3"},
  };
  for (const Case& c : cases) {
    // `std::nullopt` has no number to print, so the trace spells it out.
    SCOPED_TRACE((c.dim ? std::to_string(*c.dim) : std::string("no dim")) + " ndim " + std::to_string(c.ndim));
    auto r = normalize_dim_optional(c.dim, c.ndim);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << pending();
      EXPECT_EQ(*r, c.out);
      EXPECT_TRUE(no_exception());
    } else {
      EXPECT_FALSE(r.has_value());
      EXPECT_TRUE(raised(PyExc_ValueError, c.error));
    }
  }
}

// ---- core errors and the exception barrier ----

TEST(ErrorConversionTest, CoreErrorBecomesRuntimeErrorWithBareMessage) {
  // All three kinds must give the same class and the same text: the kind itself adds nothing to
  // what Python sees.
  for (const ErrorKind kind : {ErrorKind::InvalidArgument, ErrorKind::CodecError, ErrorKind::Io}) {
    SCOPED_TRACE(std::string(error_kind_name(kind)));
    Result<int> failed = make_error(kind, "duplicate dim 1");
    EXPECT_FALSE(into_py_result(std::move(failed)).has_value());
    EXPECT_TRUE(raised(PyExc_RuntimeError, "duplicate dim 1"));
  }
  // `Error::io` puts the "IO error: " prefix into the message, so it survives the conversion,
  // while the Io error made above with `make_error` has none. This also covers `Status`, which
  // carries no value.
  Status failed_status = std::unexpected(Error::io("disk on fire"));
  EXPECT_FALSE(into_py_result(std::move(failed_status)).has_value());
  EXPECT_TRUE(raised(PyExc_RuntimeError, "IO error: disk on fire"));
  // A chain too deep for the thread's stack is Python's own kind of failure.
  Result<int> too_deep = make_error(ErrorKind::TooDeep, "too deep");
  EXPECT_FALSE(into_py_result(std::move(too_deep)).has_value());
  // RecursionError is a subclass of RuntimeError, so this holds only because `raised` compares the
  // exact class.
  EXPECT_TRUE(raised(PyExc_RecursionError, "too deep"));

  // The success path hands the value through and sets no exception.
  auto ok = into_py_result(Result<std::string>("kept"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "kept");
  EXPECT_TRUE(no_exception());
}

// What a body throws, and what Python sees.
struct ThrowCase {
  const char* name;
  // The lambdas of the table capture nothing and so convert to plain function pointers.
  void (*thrower)();
  PyObject* type;  // nullptr: the internal-failure exception
  const char* text;
};

// The order matters beyond this table: `throwing_fastcall` picks an entry by its index and the
// Python-side cases expect that order, so add new entries at the end.
const ThrowCase kThrowCases[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, PyExc_MemoryError, "failed to allocate memory"},
    {"InternalError", [] { throw InternalError("block 7 of 3 requested"); }, nullptr, "block 7 of 3 requested"},
    {"KOL_ASSERT", [] { KOL_ASSERT(1 + 1 == 3, "arithmetic is broken: {}", 2); }, nullptr,
     "arithmetic is broken: 2"},
    {"std::runtime_error", [] { throw std::runtime_error("stray"); }, PyExc_SystemError, "internal error: stray"},
    {"not an std::exception", [] { throw 42; }, PyExc_SystemError, "internal error: unknown C++ exception"},
    {"AllocationFailure", [] { allocation_failure("block data", 4096); }, PyExc_MemoryError,
     "failed to allocate block data of 4096 bytes"},
};

TEST(BarrierTest, MapsEscapingExceptions) {
  for (const ThrowCase& c : kThrowCases) {
    SCOPED_TRACE(c.name);
    // The explicit return type selects which failure value the barrier produces, here nullptr. The
    // return after the throw gives the body a normal path but is not reached.
    PyObject* r = barrier([&]() -> PyObject* {
      c.thrower();
      return Py_NewRef(Py_None);
    });
    EXPECT_EQ(r, nullptr);
    // A null `type` stands for the internal-failure class, looked up here at run time through
    // `internal_failure_type()`.
    EXPECT_TRUE(raised(c.type != nullptr ? c.type : internal_failure_type(), c.text));
  }
}

// The failure value follows the return type; a body that returns normally is untouched.
TEST(BarrierTest, FailureValuePerReturnType) {
  // One thrower for all bodies, so the differences below come from the return type alone.
  const auto fail = [] { throw InternalError("x"); };
  // CPython slots that return int report failure as -1 with an exception set; the 5 shows that the
  // body's own value is not used.
  EXPECT_EQ(barrier([&]() -> int {
              fail();
              return 5;
            }),
            -1);
  EXPECT_TRUE(raised(internal_failure_type(), "x"));
  EXPECT_EQ(barrier([&]() -> Py_ssize_t {
              fail();
              return 5;
            }),
            -1);
  EXPECT_TRUE(raised(internal_failure_type(), "x"));
  // For a `PyResult` the failure travels in the result itself, so no value has to be set aside to
  // mean failure.
  EXPECT_FALSE(barrier([&]() -> PyResult<std::size_t> {
                 fail();
                 return 5;
               }).has_value());
  EXPECT_TRUE(raised(internal_failure_type(), "x"));

  // -1 and an empty result are the failure values, so 5 and 7 show that a normal return is passed
  // through untouched.
  EXPECT_EQ(barrier([] { return 5; }), 5);
  auto ok = barrier([]() -> PyResult<std::size_t> { return 7; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7u);
  // A Python error reported the normal way passes through unchanged.
  EXPECT_EQ(barrier([]() -> PyObject* {
              // The body sets the exception and returns nullptr without throwing; the barrier must
              // neither replace that exception nor add another.
              raise(PyExc_ValueError, "plain failure");
              return nullptr;
            }),
            nullptr);
  EXPECT_TRUE(raised(PyExc_ValueError, "plain failure"));
  EXPECT_TRUE(no_exception());
}

// Through a real method table and CPython's call machinery: Python code catches the mapped class.
PyObject* throwing_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  // Thrown rather than raised as a Python error, so a wrong argument count also exercises the
  // adaptor.
  if (nargs != 1) throw InternalError("one argument expected");
  const long which = PyLong_AsLong(args[0]);
  // -1 is both a legal value and PyLong_AsLong's error mark, and only the exception indicator
  // tells them apart. For 'x' this returns with the conversion's TypeError set, the normal way to
  // fail.
  if (which == -1 && PyErr_Occurred()) return nullptr;
  // The argument is an index into the table; the cases below use 0 to 5.
  kThrowCases[static_cast<std::size_t>(which)].thrower();
  return Py_NewRef(Py_None);
}
// A body without parameters beyond self, for METH_NOARGS; together with the next one it covers the
// remaining two adaptors.
PyObject* throwing_noargs(PyObject*) { throw std::bad_alloc(); }
PyObject* throwing_onearg(PyObject*, PyObject*) { throw InternalError("onearg failed"); }

// PyMethodDef stores one pointer type whatever the real signature, and the ml_flags tell CPython
// how to call it. Going through `void (*)()` avoids the compiler's warning about casts between
// unlike function types. The flags must match the adaptor, or CPython would pass the wrong
// arguments.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The function objects keep a pointer to their definition, so these live in static storage.
PyMethodDef kFastcallDef = {"throwing", as_cfunction(&fastcall_entry<&throwing_fastcall>),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kNoargsDef = {"throwing_noargs", as_cfunction(&noargs_entry<&throwing_noargs>), METH_NOARGS, nullptr};
PyMethodDef kOneargDef = {"throwing_onearg", as_cfunction(&onearg_entry<&throwing_onearg>), METH_O, nullptr};

using EntryAdaptorTest = PyFixture;

TEST_F(EntryAdaptorTest, PythonCallerSeesMappedException) {
  for (PyMethodDef* def : {&kFastcallDef, &kNoargsDef, &kOneargDef}) {
    PyRef f = PyRef::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    ASSERT_TRUE(f);
    // The dict takes its own reference, so each function outlives `f` and stays callable from the
    // sources below.
    ASSERT_EQ(PyDict_SetItemString(ns_.get(), def->ml_name, f.get()), 0);
  }
  // Catching BaseException reports the mapped class whatever it derives from. "returned" marks a
  // call that did not raise.
  exec(
      "def outcome(call):\n"
      "    try:\n"
      "        call()\n"
      "    except BaseException as e:\n"
      "        return type(e).__name__ + ': ' + str(e)\n"
      "    return 'returned'\n");
  struct Case {
    const char* expr;
    const char* outcome;
  };
  // The number passed is the index into kThrowCases: throwing(1) runs the InternalError entry. The
  // class name printed for the internal failure is "InternalFailure".
  const Case cases[] = {
      {"outcome(lambda: throwing(0))", "MemoryError: failed to allocate memory"},
      {"outcome(lambda: throwing(1))", "InternalFailure: block 7 of 3 requested"},
      {"outcome(lambda: throwing(2))", "InternalFailure: arithmetic is broken: 2"},
      {"outcome(lambda: throwing(3))", "SystemError: internal error: stray"},
      {"outcome(lambda: throwing(4))", "SystemError: internal error: unknown C++ exception"},
      {"outcome(lambda: throwing(5))", "MemoryError: failed to allocate block data of 4096 bytes"},
      {"outcome(lambda: throwing())", "InternalFailure: one argument expected"},
      {"outcome(lambda: throwing('x'))", "TypeError: 'str' object cannot be interpreted as an integer"},
      {"outcome(throwing_noargs)", "MemoryError: failed to allocate memory"},
      {"outcome(lambda: throwing_onearg(1))", "InternalFailure: onearg failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    PyRef r = eval(c.expr);
    ASSERT_TRUE(r);
    // The outcome is compared as one string, so class and text are both checked as Python code
    // sees them.
    EXPECT_EQ(str_of(r.get()), c.outcome);
  }
}

// ---- scalar casts of the dispatch driver ----

using OperandCastTest = PyFixture;
using ops::common::operand::Operand;

// The scalar that `expr` becomes, cast to `target`: its value variant, value and precision.
struct CastOutcome {
  // Across the cases below the index is 0 for bool, 1 unsigned, 2 signed, 3 float and 4 complex.
  std::size_t variant;
  double value;  // the real part for complex results
  // In the cases below 8-bit kinds and bool give 0, 16-bit kinds 1, and 32-bit kinds and
  // ComplexF32 2.
  std::uint8_t precision;
};

TEST_F(OperandCastTest, ScalarValuesConvertByTheCastRules) {
  struct Case {
    const char* expr;
    ScalarKind target;
    CastOutcome want;
  };
  // 65520 lies halfway between 65504, the largest finite f16, and 65536, and the tie rounds up to
  // infinity.
  const double inf = std::numeric_limits<double>::infinity();
  // Integers wrap: 300 becomes 300 - 256 = 44 in u8, and -1 becomes 65535 in u16. Floats saturate
  // instead: 1e10 becomes 32767 in i16. NaN becomes 0 as an integer but true as a bool. Fractions
  // are cut towards zero, so 3.9 gives 3 and -0.5 gives 0. 2**64 - 1 has no exact f32 and rounds
  // to 2**64.
  const Case cases[] = {
      {"300", ScalarKind::U8, {1, 44, 0}},
      {"-1", ScalarKind::U16, {1, 65535, 1}},
      {"1e10", ScalarKind::I16, {2, 32767, 1}},
      {"-1e10", ScalarKind::I16, {2, -32768, 1}},
      {"float('nan')", ScalarKind::I32, {2, 0, 2}},
      {"-0.5", ScalarKind::U8, {1, 0, 0}},
      {"3.9", ScalarKind::I32, {2, 3, 2}},
      {"65520.0", ScalarKind::F16, {3, inf, 1}},
      {"0.1", ScalarKind::F16, {3, static_cast<double>(kol::f16(0.1f).to_f32()), 1}},
      {"float('nan')", ScalarKind::Bool, {0, 1, 0}},
      {"-0.0", ScalarKind::Bool, {0, 0, 0}},
      {"1j", ScalarKind::Bool, {0, 1, 0}},
      {"True", ScalarKind::F32, {3, 1, 2}},
      {"2**64 - 1", ScalarKind::F32, {3, 18446744073709551616.0, 2}},
      {"1.5 + 2j", ScalarKind::ComplexF32, {4, 1.5, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    PyRef obj = eval(c.expr);
    ASSERT_TRUE(obj);
    auto op = Operand::from_any_with_params(obj.get(), {}, false);
    ASSERT_TRUE(op.has_value());
    // `cast` takes over the operand it is called on, so `op` must not be used afterwards.
    auto cast = std::move(*op).cast(c.target);
    ASSERT_TRUE(cast.has_value());
    // A scalar must still be a scalar after the cast; `std::get` throws if the operand has become
    // an array.
    const auto& s = std::get<Operand::Scalar>(cast->variant());
    EXPECT_EQ(s.value.value.index(), c.want.variant);
    EXPECT_EQ(s.precision, c.want.precision);
    const double got = std::visit(
        [](const auto& v) -> double {
          using V = std::decay_t<decltype(v)>;
          // The complex alternative has `re` and no `value`, so the branch has to be settled at
          // compile time for each type.
          if constexpr (std::is_same_v<V, ops::common::operand::Scalar::Complex>) return v.re;
          else return static_cast<double>(v.value);
        },
        s.value.value);
    // Exact comparison works because each expected value, including 2**64 and the rounded f16, is
    // representable as a double.
    EXPECT_EQ(got, c.want.value);
  }
}

TEST_F(OperandCastTest, ComplexScalarsReachOnlyComplexKindsAndBool) {
  PyRef obj = eval("1 + 2j");
  auto op = Operand::from_any_with_params(obj.get(), {}, false);
  ASSERT_TRUE(op.has_value());
  // Dropping the imaginary part silently is refused. This is the cast's own TypeError; the
  // dispatch driver reports the same mismatch as a RuntimeError before any cast.
  EXPECT_FALSE(std::move(*op).cast(ScalarKind::F32).has_value());
  EXPECT_TRUE(raised(PyExc_TypeError, "Unsupported cast from Complex<f64> to f32"));
}

// ---- the dispatch driver, through test tables ----

using DispatchTest = PyFixture;
using ops::common::CastRule;
using ops::common::NoArgs;
using ops::common::OpDescriptor;
using ops::common::OpFnDescriptor;

// An entry whose node is its first operand as the driver cast it: the result's dtype shows the
// entry chosen.
template <std::size_t N>
PyResult<storage::ArrayStorageAny> first_operand(std::array<storage::ArrayStorageAny, N>&& arrays, const NoArgs&) {
  return std::move(arrays[0]);
}

// The order decides the result, as the scan stops at the first entry that fits all operands. For
// i8 with u8 it passes u8, i8 and u16, none of which holds both ranges, and ends at i16.
constexpr ScalarKind kAddOrder[] = {ScalarKind::U8,  ScalarKind::I8,  ScalarKind::U16, ScalarKind::I16,
                                    ScalarKind::U32, ScalarKind::I32, ScalarKind::U64, ScalarKind::I64,
                                    ScalarKind::F16, ScalarKind::F32, ScalarKind::F64, ScalarKind::ComplexF32,
                                    ScalarKind::ComplexF64};
// One entry of the same rule and type for every operand.
template <std::size_t N>
constexpr OpFnDescriptor<N> entry(CastRule rule, ScalarKind kind) {
  // Value-initialised first, so any field not set below has a defined value and the function can
  // run at compile time.
  OpFnDescriptor<N> e{};
  e.kinds.fill({rule, kind});
  e.build = &first_operand<N>;
  return e;
}

// Built at compile time, so the table does not depend on the order in which static objects are
// initialised. The 13 must match the length of kAddOrder.
constinit const auto kAddEntries = [] {
  std::array<OpFnDescriptor<2>, 13> t{};
  for (std::size_t i = 0; i < 13; ++i) t[i] = entry<2>(CastRule::Safe, kAddOrder[i]);
  return t;
}();
constinit const OpDescriptor<2> kAdd{"add", kAddEntries};
// With float entries only, a complex operand finds nothing that fits, which the refusal test below
// uses.
constinit const OpFnDescriptor<1> kSqrtEntries[] = {entry<1>(CastRule::Safe, ScalarKind::F16),
                                                    entry<1>(CastRule::Safe, ScalarKind::F32),
                                                    entry<1>(CastRule::Safe, ScalarKind::F64)};
constinit const OpDescriptor<1> kSqrt{"sqrt", kSqrtEntries};

// An operand from a Python expression, or, for "array:KIND", a 0-d constant array of that kind.
Operand operand_of(PyFixture& f, std::string_view spec, PyRef& keep) {
  if (spec.starts_with("array:")) {
    const std::string_view name = spec.substr(6);
    for (std::size_t k = 0; k < kNumScalarKinds; ++k) {
      const auto kind = static_cast<ScalarKind>(k);
      // Matched on the displayed name, so a spec is written as the dtype is printed, for example
      // "array:Complex<f64>".
      if (scalar_kind_name(kind) != name) continue;
      return visit(kind, [](auto ty) {
        using T = typename decltype(ty)::type;
        // The value and the empty shape do not matter to these tests; the kind is what drives the
        // choice of entry.
        auto s = storage::Scalar<T>::make(T{}, {}, {});
        return Operand(Operand::Array{kol::array::Array(storage::ArrayStorageAny::make(std::move(*s)))});
      });
    }
    ADD_FAILURE() << "unknown kind " << name;
  }
  // The caller owns `keep`, so the Python object stays alive while the operand made from it is in
  // use.
  keep = f.eval_public(std::string(spec).c_str());
  auto op = Operand::from_any_with_params(keep.get(), {}, false);
  EXPECT_TRUE(op.has_value());
  return std::move(*op);
}

TEST_F(DispatchTest, WorkedExamples) {
  struct Case {
    const char* a;
    const char* b;
    const char* result;  // the chosen entry's type
  };
  // Results follow from the scan. u64 with i64 has no integer type for both and ends at f64. i32
  // with f32 also gives f64, as f32 cannot hold each i32 exactly. i8 with 1.5 needs no more than
  // f16. A Python int does not settle on an unsigned entry even if its value fits: u8 with 255
  // gives i16. Two plain ints give i64.
  const Case cases[] = {
      {"array:u8", "1", "i16"},
      {"array:u8", "array:i32", "i32"},
      {"array:u64", "array:i64", "f64"},
      {"array:u64", "1", "f64"},
      {"array:i32", "array:f32", "f64"},
      {"array:i8", "1.5", "f16"},
      {"array:bool", "array:bool", "u8"},
      {"2", "3", "i64"},
      {"2.5", "3", "f64"},
      {"True", "False", "u8"},
      {"array:i8", "array:u8", "i16"},
      // Weak ints that an integer entry cannot hold move the scan on.
      {"array:i8", "1000", "i16"},
      {"array:u8", "-1", "i16"},
      {"array:i64", "2**64 - 1", "f64"},
      {"array:u8", "1j", "Complex<f32>"},
      {"array:Complex<f64>", "array:bool", "Complex<f64>"},
      {"array:u8", "255", "i16"},
      {"array:i16", "-32768", "i16"},
      {"array:f32", "2**64 - 1", "f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    // Declared before `ops`, so the Python objects are released after the operands made from them.
    PyRef ka, kb;
    std::array<Operand, 2> ops{operand_of(*this, c.a, ka), operand_of(*this, c.b, kb)};
    auto r = kAdd.dispatch_args(std::move(ops));
    ASSERT_TRUE(r.has_value()) << str_of(fetch_exception().get());
    // The node built is operand 0 as the driver cast it, so its dtype names the entry chosen.
    EXPECT_EQ(r->dtype().display(), c.result);
  }
}

TEST_F(DispatchTest, RefusalNamesTheOperands) {
  PyRef ka, kb;
  {
    std::array<Operand, 1> ops{operand_of(*this, "1j", ka)};
    EXPECT_FALSE(kSqrt.dispatch_args(std::move(ops)).has_value());
    // A Python scalar is listed by its kind, "Complex", with no width.
    EXPECT_TRUE(raised(PyExc_RuntimeError, "Op sqrt does not support operands with dtypes [Complex]"));
  }
  // A complex operand cannot match an exact u8 entry, so each pair is refused and only the second
  // name varies.
  const std::array<OpFnDescriptor<2>, 1> only_u8{entry<2>(CastRule::Exact, ScalarKind::U8)};
  const OpDescriptor<2> table{"floor_divide", only_u8};
  // 2**64 - 1 is beyond i64 and so is named "uint" where 1 is "int". An array is named by its full
  // dtype.
  const std::pair<const char*, const char*> names[] = {{"1", "int"}, {"2**64 - 1", "uint"}, {"2.5", "float"},
                                                      {"True", "bool"}, {"array:Complex<f32>", "Complex<f32>"}};
  for (const auto& [expr, name] : names) {
    SCOPED_TRACE(expr);
    std::array<Operand, 2> ops{operand_of(*this, "1j", ka), operand_of(*this, expr, kb)};
    EXPECT_FALSE(table.dispatch_args(std::move(ops)).has_value());
    EXPECT_TRUE(raised(PyExc_RuntimeError,
                       std::string("Op floor_divide does not support operands with dtypes [Complex, ") + name + "]"));
  }
  // The cast of a chosen entry may still refuse: a complex scalar under AnyCast to bool passes,
  // to f32 it is refused before any cast.
  const std::array<OpFnDescriptor<1>, 1> any_f32{entry<1>(CastRule::AnyCast, ScalarKind::F32)};
  std::array<Operand, 1> ops{operand_of(*this, "1j", ka)};
  const OpDescriptor<1> f32_only{"f32_only", any_f32};
  EXPECT_FALSE(f32_only.dispatch_args(std::move(ops)).has_value());
  EXPECT_TRUE(raised(PyExc_RuntimeError, "Op f32_only does not support operands with dtypes [Complex]"));
  // The same operand and rule as above with bool as the target: the refusal came from the target
  // kind, not from the rule.
  const std::array<OpFnDescriptor<1>, 1> any_bool{entry<1>(CastRule::AnyCast, ScalarKind::Bool)};
  std::array<Operand, 1> ops2{operand_of(*this, "1j", ka)};
  const OpDescriptor<1> bool_only{"bool_only", any_bool};
  auto r = bool_only.dispatch_args(std::move(ops2));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dtype().display(), "bool");
}

// ---- operand broadcasting ----

using BroadcastTest = PyFixture;

// A constant of the given shape, so no element data is needed and `view_of` ends at "Scalar". An
// empty shape makes a 0-d array.
Operand constant_array(std::vector<std::uint64_t> shape) {
  auto s = storage::Scalar<std::int32_t>::make(7, shape, {});
  EXPECT_TRUE(s.has_value());
  return Operand(Operand::Array{kol::array::Array(storage::ArrayStorageAny::make(std::move(*s)))});
}

// Copied into a vector, so the result does not depend on the operand's lifetime.
std::vector<std::uint64_t> shape_of(const Operand& op) {
  const auto s = ops::common::operand_shape(op);
  return {s.begin(), s.end()};
}

// Names the chain of views from the outside in, for example "Broadcast>InsertDim>Scalar", which
// shows how an operand reached its shape and not just that it did.
std::string view_of(const Operand& op) {
  const auto* a = std::get_if<Operand::Array>(&op.variant());
  if (a == nullptr) return "scalar";
  std::string chain;
  const storage::ArrayStorage* s = &a->array.storage().storage();
  while (true) {
    const auto info = s->info();
    if (!chain.empty()) chain += ">";
    chain += info.name();
    // Stops at the first node that is neither kind of view, so the base is the last name in the
    // chain.
    if (info.name() != "Broadcast" && info.name() != "InsertDim") break;
    s = info.children()[0];
    // An "Any" node is a wrapper around the real one and is stepped over without being named.
    if (s->info().name() == "Any") s = s->info().children()[0];
  }
  return chain;
}

TEST_F(BroadcastTest, SharedShapesAndViews) {
  {
    // {4} has one dim fewer, so it becomes {1, 4} by InsertDim and then {3, 4} by Broadcast. {3,
    // 1} already has two dims and needs only the Broadcast.
    std::array<Operand, 2> ops{constant_array({3, 1}), constant_array({4})};
    ASSERT_TRUE(ops::common::broadcast_operands(ops).has_value());
    EXPECT_EQ(shape_of(ops[0]), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(shape_of(ops[1]), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(view_of(ops[0]), "Broadcast>Scalar");
    EXPECT_EQ(view_of(ops[1]), "Broadcast>InsertDim>Scalar");
  }
  {
    Operand array = constant_array({2, 3});
    const auto& handle = std::get<Operand::Array>(array.variant()).array.storage();
    // A copy of the handle, taken before `array` is moved into `ops`, since the reference above
    // must not be read after that.
    const storage::ArrayStorageAny before = handle;
    PyRef five = eval("5");
    auto scalar = Operand::from_any_with_params(five.get(), {}, false);
    ASSERT_TRUE(scalar.has_value());
    std::array<Operand, 2> ops{std::move(array), std::move(*scalar)};
    ASSERT_TRUE(ops::common::broadcast_operands(ops).has_value());
    // An array that already has the common shape must stay the same storage node, with no view
    // that changes nothing wrapped around it.
    EXPECT_TRUE(std::get<Operand::Array>(ops[0].variant()).array.storage().same(before));  // unchanged
    EXPECT_EQ(shape_of(ops[1]), (std::vector<std::uint64_t>{2, 3}));
    // The scalar takes on the shape but stays weak, so broadcasting does not fix its type before
    // an entry is chosen.
    EXPECT_EQ(std::get<Operand::Scalar>(ops[1].variant()).precision, ops::common::operand::kWeakPrecision);
  }
  {
    // A 0-d array needs dims inserted before it can be stretched, while the {2, 2} operand is left
    // without a view.
    std::array<Operand, 2> ops{constant_array({}), constant_array({2, 2})};
    ASSERT_TRUE(ops::common::broadcast_operands(ops).has_value());
    EXPECT_EQ(view_of(ops[0]), "Broadcast>InsertDim>Scalar");
    EXPECT_EQ(view_of(ops[1]), "Scalar");
  }
  {
    // An extent of 1 stretches to 0 as to any other extent: {0, 1} with {1, 5} gives {0, 5}.
    // Taking the larger extent would wrongly give {1, 5}.
    std::array<Operand, 2> ops{constant_array({0, 1}), constant_array({1, 5})};
    ASSERT_TRUE(ops::common::broadcast_operands(ops).has_value());
    EXPECT_EQ(shape_of(ops[0]), (std::vector<std::uint64_t>{0, 5}));
  }
  {
    // No operand has the common shape by itself: the 3 comes from the second and the 4 from the
    // third.
    std::array<Operand, 3> ops{constant_array({1}), constant_array({3, 1}), constant_array({4})};
    ASSERT_TRUE(ops::common::broadcast_operands(ops).has_value());
    for (const Operand& op : ops) EXPECT_EQ(shape_of(op), (std::vector<std::uint64_t>{3, 4}));
  }
  // {0} with {2} is refused, as 0 gets no special treatment: extents must be equal or one of them
  // must be 1.
  for (auto [a, b] : {std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>{{2, 3}, {3, 2}}, {{0}, {2}}}) {
    std::array<Operand, 2> ops{constant_array(a), constant_array(b)};
    EXPECT_FALSE(ops::common::broadcast_operands(ops).has_value());
    EXPECT_TRUE(raised(PyExc_RuntimeError, "operands could not be broadcast together"));
  }
}

// Random shape pairs against a Python statement of the rule (NumPy is not importable here).
TEST_F(BroadcastTest, RandomShapesAgainstThePythonRule) {
  // States the rule apart from the C++ code: pad the shorter shape with leading ones, then each
  // pair must be equal or contain a 1. None means that the shapes do not combine.
  exec(
      "def common(a, b):\n"
      "    n = max(len(a), len(b))\n"
      "    a = (1,) * (n - len(a)) + tuple(a)\n"
      "    b = (1,) * (n - len(b)) + tuple(b)\n"
      "    out = []\n"
      "    for x, y in zip(a, b):\n"
      "        if x != y and 1 not in (x, y):\n"
      "            return None\n"
      "        out.append(y if x == 1 else x)\n"
      "    return out\n");
  // A fixed seed gives the same shapes on each run, so a failing round can be repeated.
  std::uint64_t state = 12345;
  // A linear congruential generator modulo 2**64, where unsigned overflow is well defined. The
  // shift drops the low bits, which repeat with short periods in such a generator and would spoil
  // the small remainders taken below.
  const auto next = [&] { return (state = state * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  for (int round = 0; round < 300; ++round) {
    // Zero to four dims with extents 0 to 3, so 0-d arrays, empty arrays and extents of 1 all come
    // up often.
    std::vector<std::uint64_t> a(next() % 5), b(next() % 5);
    for (auto& e : a) e = next() % 4;
    for (auto& e : b) e = next() % 4;
    const auto as_py = [](const std::vector<std::uint64_t>& v) {
      std::string t = "(";
      // The comma after each extent makes a one-element shape a tuple, "(3,)", where "(3)" would
      // be an int. No extents give "()".
      for (auto e : v) t += std::to_string(e) + ",";
      return t + ")";
    };
    PyRef want = eval(("common(" + as_py(a) + ", " + as_py(b) + ")").c_str());
    std::array<Operand, 2> ops{constant_array(a), constant_array(b)};
    const bool ok = ops::common::broadcast_operands(ops).has_value();
    SCOPED_TRACE(as_py(a) + " " + as_py(b));
    if (want.get() == Py_None) {
      EXPECT_FALSE(ok);
      // The refusal left its exception set, which TearDown would report. The text is checked in
      // the previous test.
      PyErr_Clear();
      continue;
    }
    ASSERT_TRUE(ok);
    std::vector<std::uint64_t> expected;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(want.get()); ++i) {
      // The list keeps ownership of its items; this borrows each one just long enough to read it.
      expected.push_back(PyLong_AsUnsignedLongLong(PyList_GET_ITEM(want.get(), i)));
    }
    // Both operands must end with the common shape, including the one that may have needed no
    // view.
    EXPECT_EQ(shape_of(ops[0]), expected);
    EXPECT_EQ(shape_of(ops[1]), expected);
  }
}

}  // namespace
}  // namespace kol::py
