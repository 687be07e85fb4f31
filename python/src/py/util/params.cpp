/*
 * Reads the dict in passes: copy its items, match the keys to the table, convert the values in
 * table order, refuse unknown keys, then apply what was converted to a default `ArrayParams`.
 * Conversion can run Python code, so the items are held by owned references and the caller's dict
 * is not looked at again after the copy. The order of the passes decides which error is reported
 * when several apply: a non-str key first, then a value of the wrong type, then unknown keys, then
 * lengths, names and ranges.
 */
#include "py/util/params.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/util/args.h"
#include "py/util/item_or_tuple.h"
#include "py/util/pyref.h"
#include "py/util/sequence.h"

namespace kol::py {
namespace {

using storage::ArrayParams;

// The known keys, indices into kArrayParamsKeys.
enum Key : std::size_t { kBlockShape, kFixedDims, kBlockSize, kReadSize, kCodec, kLevel, kFilters, kNumKeys };
// Checks the count only. The enumerators must also stay in the table's order, since `convert_key`
// picks the conversion and `fail_key_type` the name by the same index.
static_assert(std::size(kArrayParamsKeys) == kNumKeys);

// The wrapper of a failed conversion: the pending exception becomes the key's TypeError.
[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_key_type(Key key) {
  // Taken before `raise_fmt` sets the new exception, which would otherwise replace the inner text.
  const std::string inner = take_error_text();
  return raise_fmt(PyExc_TypeError, "{} must be of type {}: {}", kArrayParamsKeys[key].name,
                   kArrayParamsKeys[key].type_word, inner);
}

[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_not_str(PyObject* o) {
  return raise_fmt(PyExc_TypeError, "'{}' object cannot be converted to 'str'", Py_TYPE(o)->tp_name);
}

PyResult<std::string> extract_string(PyObject* o) {
  if (!PyUnicode_Check(o)) return fail_not_str(o);
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy. A lone surrogate fails here, and
  // `convert_key` turns that into the key's TypeError.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return py_error();
  return std::string(data, static_cast<std::size_t>(size));
}

// An empty slot means the key was absent or None; `apply` then leaves that setting alone.
struct Converted {
  std::optional<BoundedItems<std::uint32_t>> block_shape;
  std::optional<BoundedItems<bool>> fixed_dims;
  std::optional<std::uint64_t> block_size;
  std::optional<ItemOrTuple<std::uint64_t>> read_size;
  std::optional<std::string> codec;
  std::optional<std::int32_t> level;
  std::optional<BoundedItems<std::string>> filters;
};

// Converts one known key's value into its slot; false with the key's TypeError set.
bool convert_key(Key key, PyObject* value, Converted& c) {
  bool ok = false;
  switch (key) {
    case kBlockShape:
      // A list of 12 is read to 9 items with length 12 kept. It converts here and is refused in
      // `apply`, so a bad item among the first 9 is reported before the length.
      if (auto v = extract_vec<std::uint32_t>(value, extract_int<std::uint32_t>, NDIM_MAX)) {
        c.block_shape = std::move(*v), ok = true;
      }
      break;
    case kFixedDims:
      if (auto v = extract_vec<bool>(value, extract_bool, NDIM_MAX)) c.fixed_dims = std::move(*v), ok = true;
      break;
    case kBlockSize:
      if (auto v = extract_int<std::uint64_t>(value)) c.block_size = *v, ok = true;
      break;
    case kReadSize:
      if (auto v = ItemOrTuple<std::uint64_t>::extract(value)) c.read_size = std::move(*v), ok = true;
      break;
    case kCodec:
      if (auto v = extract_string(value)) c.codec = std::move(*v), ok = true;
      break;
    case kLevel:
      if (auto v = extract_int<std::int32_t>(value)) c.level = *v, ok = true;
      break;
    case kFilters:
      if (auto v = extract_vec<std::string>(value, extract_string, codec::EncoderParams::kMaxFilters)) {
        c.filters = std::move(*v), ok = true;
      }
      break;
    // Not a key: it leaves `ok` false and keeps the switch complete.
    case kNumKeys:
      break;
  }
  if (!ok) fail_key_type(key);
  return ok;
}

struct Entry {
  PyRef key;
  PyRef value;
  int known = -1;  // index into kArrayParamsKeys, or -1
};

// The dict's items (new references), read from a private copy: no Python code runs and no other
// thread can mutate the copy while it is walked. A non-str key is refused here.
PyResult<std::vector<Entry>> snapshot_items(PyObject* dict) {
  PyRef copy = PyRef::steal(PyDict_Copy(dict));
  if (!copy) return py_error();
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(copy.get())));
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(copy.get(), &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) {
      return raise_fmt(PyExc_TypeError, "'{}' object cannot be converted to 'str'", Py_TYPE(k)->tp_name);
    }
    // PyDict_Next lends its references and `copy` is dropped on return, so each entry takes its
    // own.
    entries.push_back(Entry{PyRef::borrow(k), PyRef::borrow(v)});
  }
  return entries;
}

// For messages only, so it cannot fail: a key that cannot be encoded even with escapes is shown as
// "?".
std::string key_text(PyObject* key) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
  // Lone surrogates: show the escaped form instead.
  PyErr_Clear();
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(key, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return "?";
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// Names all unknown keys, sorted so that the text does not depend on insertion order: {"zz": 1,
// "b": 2} gives "b, zz". `known` must already be filled in.
[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_unexpected(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    if (e.known < 0) names.push_back(key_text(e.key.get()));
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  return raise_fmt(PyExc_TypeError, "Unexpected array params kwargs: {}", list);
}

[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_too_long(std::size_t n) {
  return raise_fmt(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", n, NDIM_MAX);
}

// Stops at the first refusal and may leave `p` partly set; `resolve` then discards it.
PyStatus apply(Converted& c, ArrayParams& p) {
  if (c.block_shape) {
    if (c.block_shape->length > NDIM_MAX) return fail_too_long(c.block_shape->length);
    if (auto s = p.set_block_shape(c.block_shape->items); !s) return raise_error(s.error());
  }
  if (c.fixed_dims) {
    if (c.fixed_dims->length > NDIM_MAX) return fail_too_long(c.fixed_dims->length);
    const std::vector<bool>& given = c.fixed_dims->items;
    // `std::vector<bool>` is packed and cannot back a span of bool. The length check above
    // guarantees that the flags fit.
    bool flags[NDIM_MAX] = {};
    std::copy(given.begin(), given.end(), flags);
    if (auto s = p.set_block_shape_fixed_dims(std::span<const bool>(flags, given.size())); !s) {
      return raise_error(s.error());
    }
  }
  if (c.block_size) p.block_size = *c.block_size;
  if (c.read_size) {
    const std::span<const std::uint64_t> v = c.read_size->values();
    // The empty test must come before `front()` and `back()`. One value serves as both ends: 5 and
    // (5,) give (5, 5), while (2, 8) gives (2, 8).
    if (!c.read_size->is_item() && (v.empty() || c.read_size->count() > 2)) {
      return raise_fmt(PyExc_ValueError, "read_size must be a scalar or a 2-element tuple, got {} elements",
                       c.read_size->count());
    }
    p.set_read_size(v.front(), v.back());
  }
  if (c.codec) {
    if (*c.codec != "zstd") return raise_fmt(PyExc_ValueError, "Unsupported codec: {}", *c.codec);
    p.set_codec(storage::CodecKind::Zstd);
  }
  if (c.level) {
    if (auto s = p.set_level(*c.level); !s) return raise_error(s.error());
  }
  if (c.filters) {
    // A list longer than the encoder takes is read one name past that, enough for its refusal.
    std::vector<codec::Filter> filters;
    filters.reserve(c.filters->items.size());
    for (const std::string& name : c.filters->items) {
      // Names are judged before the count, so an unknown name among those read wins over a list
      // that is too long.
      if (name == "byte-shuffle") {
        filters.push_back(codec::Filter::ByteShuffle);
      } else if (name == "bit-shuffle") {
        filters.push_back(codec::Filter::BitShuffle);
      } else {
        return raise_fmt(PyExc_ValueError, "Unsupported filter: {}", name);
      }
    }
    if (auto s = p.set_filters(filters); !s) return raise_error(s.error());
  }
  return {};
}

PyResult<ArrayParams> resolve(PyObject* params) {
  if (!PyDict_Check(params)) {
    return raise_fmt(PyExc_TypeError, "params must be a dict or None, not {}", Py_TYPE(params)->tp_name);
  }
  auto entries = snapshot_items(params);
  if (!entries) return py_error();

  std::array<PyObject*, kNumKeys> values{};  // borrowed from `entries`
  for (Entry& e : *entries) {
    for (std::size_t k = 0; k < kNumKeys; ++k) {
      // Compares the text without calling a str subclass's own `__eq__`, and raises nothing. If
      // two keys spell one name, the later entry wins.
      if (PyUnicode_CompareWithASCIIString(e.key.get(), kArrayParamsKeys[k].name) == 0) {
        e.known = static_cast<int>(k);
        values[k] = e.value.get();
        break;
      }
    }
  }

  Converted converted;
  for (std::size_t k = 0; k < kNumKeys; ++k) {
    if (values[k] == nullptr || values[k] == Py_None) continue;
    if (!convert_key(static_cast<Key>(k), values[k], converted)) return py_error();
  }
  // Checked after the conversions: {"level": 3, "codec": 5} reports codec's type, not the unknown
  // "level".
  for (const Entry& e : *entries) {
    if (e.known < 0) return fail_unexpected(*entries);
  }

  ArrayParams p;
  if (auto s = apply(converted, p); !s) return py_error();
  return p;
}

}  // namespace

PyResult<ArrayParams> resolve_array_params(PyObject* params) {
  if (params == nullptr || params == Py_None) return ArrayParams{};
  return noted("params", resolve(params));
}

}  // namespace kol::py
