/*
 * Answers one named question about an array by comparing the name with a fixed set of strings. Two
 * answers only look at the array's cache; the statistics, the evaluation log and the bound on kept
 * results instead borrow its read context through a `ContextGuard`. Dropping that guard hands the
 * context back, which is how a setting made in one call reaches later reads and a later query, as
 * long as that same context stays the cached one. The failing view stands apart: it wraps the
 * array's storage in a node whose reads end in an internal failure.
 */
#include "py/array/diagnostics.h"

#include <string_view>
#include <utility>

#include "kol/storage/shared/read_memo.h"
#include "kol/util/assert.h"
#include "py/array/array.h"
#include "py/util/module_function.h"
#include "py/util/args.h"
#include "py/util/error.h"
#include "py/util/pyref.h"

namespace kol::py::array {
namespace {

// Reads its source's region (holding the pooled buffer) and then fails internally.
class FailAfterRead final : public storage::ArrayStorage {
 public:
  explicit FailAfterRead(storage::ArrayStorageAny source) : source_(std::move(source)) {}
  // The destination the caller offers is ignored, and the source gets a null one. An ordinary
  // error from the source returns first, so the injected failure follows only a successful read.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf*) const override {
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf held, source_.read_data(region, ctx, nullptr));
    // `held` is still alive here, so the failure starts while the result of the read is in use.
    internal_failure_fmt("injected internal failure after reading {} bytes", held.data().size());
  }
  std::span<const std::uint64_t> shape() const override { return source_.shape(); }
  const Dtype& dtype() const override { return source_.dtype(); }
  // `numpy_read` takes the memory order and the direct-memory flag from the spec, so a read of the
  // view is set up and attached or detached just as a read of the source would be.
  storage::ArraySpec spec() const override { return source_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("FailAfterRead", {&source_}); }
  // Reads what source_ holds directly, as the handle does: tells what that storage tells.
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    source_.plan_reads(region, planner);
  }

 private:
  storage::ArrayStorageAny source_;
};

// The counts of `shared_read_stats` of the array's cached context (made when it has none), as a dict.
PyObject* read_stats(const Array* a) {
  // Borrowing empties the cache slot until the guard drops, so a read running meanwhile gets
  // another context and its counts do not show up here.
  Result<ContextGuard> guard = a->read_ctx();
  if (!guard) return raise_error(guard.error()), nullptr;
  const storage::SharedReadStats s = storage::shared_read_stats(guard->ctx());
  const std::pair<const char*, unsigned long long> fields[] = {
      {"evaluations", s.evaluations},       {"evaluated_elements", s.evaluated_elements},
      {"peak_entries", s.peak_entries},     {"peak_bytes", s.peak_bytes},
      {"decodes", s.decodes},               {"decoded_bytes", s.decoded_bytes},
      {"kept_blocks_peak", s.kept_blocks_peak}, {"frontier_peak", s.frontier_peak},
      {"pool_peak_owned_bytes", guard->ctx().pool().peak_owned_bytes()},
  };
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : fields) {
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    // The dict takes its own reference to the value, so `v` still drops its own. An early return
    // frees the partly filled dict through `PyRef`.
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) != 0) return nullptr;
  }
  return dict.release();
}

// The evaluations recorded by the array's cached context since "record_evaluations" was asked of
// it: a list of (node id, node name, region as ((begin, end), ...)), ids standing for storages.
PyObject* recorded(const Array* a) {
  Result<ContextGuard> guard = a->read_ctx();
  if (!guard) return raise_error(guard.error()), nullptr;
  const auto log = storage::recorded_evaluations(guard->ctx());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [node, region] : log) {
    // The tuple starts with null slots, which its deallocation tolerates, so returning before all
    // are filled is allowed. Ranges [2, 5) and [0, 4) become ((2, 5), (0, 4)); a region without
    // dims gives an empty tuple.
    PyRef ranges = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(region.span().size())));
    if (!ranges) return nullptr;
    for (std::size_t d = 0; d < region.span().size(); ++d) {
      PyObject* r = Py_BuildValue("(KK)", static_cast<unsigned long long>(region[d].begin),
                                  static_cast<unsigned long long>(region[d].end));
      if (r == nullptr) return nullptr;
      // This steals the reference to `r`, which is why `r` is a bare pointer and not a `PyRef`.
      PyTuple_SET_ITEM(ranges.get(), static_cast<Py_ssize_t>(d), r);
    }
    const std::string_view name = node->info().name();
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!text) return nullptr;
    // The id is the node's address, so it tells storages apart only while they live; a freed
    // address can come back for another one. The O format adds references, leaving `text` and
    // `ranges` to drop theirs.
    PyRef item = PyRef::steal(Py_BuildValue("(KOO)", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(node)),
                                            text.get(), ranges.get()));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// The order here fixes the slot numbers that `diagnostics` reads: 0 array, 1 name, 2 value. The
// value is optional because only "kept_results_bound" uses it; the other names ignore it.
constexpr Param kParams[] = {arg("array"), arg("name"), arg_opt("value")};
constexpr Signature kSig{"_diagnostics", kParams};

PyObject* diagnostics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3] = {};
  if (!parse_args(kSig, args, nargs, kwnames, slots)) return nullptr;
  // This has to come before any `as_array` or `storage_of`, which cast without checking.
  if (!is_array(slots[0])) {
    return raise_fmt(PyExc_TypeError, "expected a kol.Array, got {}", Py_TYPE(slots[0])->tp_name), nullptr;
  }
  auto name = noted("name", extract_str(slots[1]));
  if (!name) return nullptr;
  // This and the next query borrow no context, so asking does not fill an empty slot. A context
  // that is lent out at the moment is not counted.
  if (*name == "cached_read_contexts") return PyLong_FromLong(as_array(slots[0])->cached_context_count());
  if (*name == "pooled_bytes") return PyLong_FromSize_t(as_array(slots[0])->cached_pooled_bytes());
  if (*name == "read_stats") return read_stats(as_array(slots[0]));
  if (*name == "record_evaluations") {
    Result<ContextGuard> guard = as_array(slots[0])->read_ctx();
    if (!guard) return raise_error(guard.error()), nullptr;
    // The mark sits on the context, not on the array. If another guard refills the slot first,
    // this context is freed on return and the recording goes with it.
    storage::record_evaluations(guard->ctx());
    Py_RETURN_NONE;
  }
  if (*name == "recorded_evaluations") return recorded(as_array(slots[0]));
  if (*name == "kept_results_bound") {
    // An omitted value and an explicit None are refused alike, before a context is borrowed or
    // made.
    if (none_as_null(slots[2]) == nullptr) return raise(PyExc_TypeError, "a bound in bytes is needed"), nullptr;
    auto bytes = noted("value", extract_int<std::uint64_t>(slots[2]));
    if (!bytes) return nullptr;
    Result<ContextGuard> guard = as_array(slots[0])->read_ctx();
    if (!guard) return raise_error(guard.error()), nullptr;
    storage::set_kept_results_bound(guard->ctx(), static_cast<std::size_t>(*bytes));
    Py_RETURN_NONE;
  }
  if (*name == "internal_failure_view") {
    // The view is a new `kol.Array` with an empty cache of its own, so its failing reads use its
    // own context and leave the original array's context and counts alone.
    return wrap(kol::array::Array(storage::ArrayStorageAny::make(FailAfterRead(storage_of(slots[0]).storage()))));
  }
  return raise_fmt(PyExc_ValueError, "unknown diagnostic '{}'", *name), nullptr;
}

}  // namespace

PyObject* make_diagnostics(PyObject* module) {
  // Static because the function object keeps a pointer to this definition instead of copying it.
  // The casts drop the type check on the entry point, so the flags must keep matching its
  // fastcall-with-keywords signature. CPython takes the docstring's part before the "--" line as
  // the text signature.
  static PyMethodDef def = {
      "_diagnostics", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<diagnostics>)),
      METH_FASTCALL | METH_KEYWORDS,
      "_diagnostics(array, name, value=None)\n--\n\n"
      "Internals of an array, for the tests: \"cached_read_contexts\", \"pooled_bytes\",\n"
      "\"read_stats\" (the counts of the reads made through the array's read context),\n"
      "\"kept_results_bound\" (sets that context's bound on kept results to `value` bytes),\n"
      "\"record_evaluations\", \"recorded_evaluations\" (what that context evaluated since) or\n"
      "\"internal_failure_view\".\n"
      "Not part of the module's interface."};
  return make_module_function(module, &def);
}

}  // namespace kol::py::array
