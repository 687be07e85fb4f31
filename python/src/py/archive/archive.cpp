/*
 * Reads and writes archives for Python through two functions and an array method that shares the
 * writing code. Each call converts its options first and then asks as_path whether the target is a
 * path or a file object. Path work runs inside detached, where failures are recorded in a local
 * struct and raised as Python exceptions only after it returns. File objects go through PyReader
 * or PyWriter instead. The tables at the end bind argument positions to the bodies, so their order
 * and the indexes used in the bodies must change together.
 */
#include "py/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kol/archive/read_stream.h"
#include "kol/archive/write_stream.h"
#include "kol/array/array.h"
#include "kol/storage/compact.h"
#include "py/archive/py_stream.h"
#include "py/array/array.h"
#include "py/ops/op_def.h"
#include "py/ops/common/operand.h"
#include "py/util/pyref.h"
#include "py/util/args.h"
#include "py/util/error.h"
#include "py/util/gil.h"
#include "py/util/params.h"

namespace kol::py::archive {

namespace {

using kol::archive::BufferedFileWriter;
using kol::archive::IoFailure;
using kol::archive::IoStatus;
using kol::archive::OpenMode;
using kol::array::Validation;

// A file path argument: the str (kept for error messages) and its file-system encoding.
struct PathArg {
  PyRef str;
  std::filesystem::path path;
};

// The path of `o` when it is a str or its path protocol yields a str; nullopt for anything else
// (then a file object). An exception of the path protocol itself, or a path that cannot be
// encoded or holds a NUL byte, is raised.
PyResult<std::optional<PathArg>> as_path(PyObject* o) {
  PyRef str;
  if (PyUnicode_Check(o)) {
    str = PyRef::borrow(o);
  } else {
    // The lookup is on the type, as Python does for special methods, so a __fspath__ set on a
    // single instance does not make it a path.
    PyRef fspath = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__"));
    if (!fspath) {
      if (!error_matches(PyExc_AttributeError)) return py_error();
      PyErr_Clear();
      return std::optional<PathArg>();
    }
    str = PyRef::steal(PyOS_FSPath(o));
    if (!str) return py_error();
    // A path object may also yield bytes. That counts as no path here, and the caller goes on to
    // treat the object as a file object.
    if (!PyUnicode_Check(str.get())) return std::optional<PathArg>();
  }
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(str.get()));
  if (!encoded) return py_error();
  const std::string_view bytes(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  // The path is later used as a C string, which ends at the first NUL: "a\0b" would otherwise name
  // the file "a".
  if (bytes.find('\0') != std::string_view::npos) return raise(PyExc_ValueError, "embedded null byte");
  return std::optional<PathArg>(PathArg{std::move(str), std::filesystem::path(std::string(bytes))});
}

// Python's hasattr: an AttributeError means no; any other exception of the lookup is raised.
PyResult<bool> has_attr(PyObject* o, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(o, name));
  if (v) return true;
  if (!error_matches(PyExc_AttributeError)) return py_error();
  PyErr_Clear();
  return false;
}

// An operating-system failure of the file at `path` as the matching OSError subclass.
std::unexpected<PyErrorSet> raise_os_failure(const IoFailure& failure, const PathArg& path) {
  if (failure.os_errno != 0) {
    // Python picks the subclass from errno, so ENOENT becomes FileNotFoundError and EEXIST becomes
    // FileExistsError. The original str is attached as the file name.
    errno = failure.os_errno;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.str.get());
    return py_error();
  }
  // Without an error number there is no subclass to choose, so the text goes into a plain OSError.
  return raise(PyExc_OSError, failure.text);
}

// The values parse_validation accepts, as published.
constexpr const char* kValidationHint = "typing.Literal['minimal', 'strict'] | None";

PyResult<Validation> parse_validation(PyObject* v) {
  // An omitted argument arrives as null and is treated like None: both select the strict checks.
  if (v == nullptr || v == Py_None) return Validation::Strict;
  if (!PyUnicode_Check(v)) {
    return raise_fmt(PyExc_TypeError, "argument 'validation': expected None, 'minimal' or 'strict', got {}",
                     Py_TYPE(v)->tp_name);
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  // A str holding lone surrogates has no UTF-8 form; the exception Python has set is passed on.
  if (s == nullptr) return py_error();
  const std::string_view text(s, static_cast<std::size_t>(n));
  if (text == "strict") return Validation::Strict;
  if (text == "minimal") return Validation::Minimal;
  return raise_fmt(PyExc_ValueError, "invalid validation value: '{}'", text);
}

template <class T>
PyResult<std::optional<T>> optional_int(PyObject* v, const char* name) {
  // Omitted and None both give nullopt, so callers can tell "not given" from an explicit 0.
  if (v == nullptr || v == Py_None) return std::optional<T>();
  PyResult<T> r = noted(name, extract_int<T>(v));
  if (!r) return py_error();
  return std::optional<T>(*r);
}

PyResult<bool> bool_arg(PyObject* v, const char* name) {
  // Only omission means false here. None is handed to extract_bool like other values.
  if (v == nullptr) return false;
  return noted(name, extract_bool(v));
}

// ---- read_array ----

PyObject* read_path(const PathArg& path, std::optional<std::uint64_t> offset_arg, std::optional<std::uint64_t> len_arg,
                    bool mmap, const storage::ArrayParams& params, Validation validation) {
  // Filled in by the lambda and examined after it. The two early exits leave array empty, which is
  // why their flags must be tested before array is dereferenced.
  struct Outcome {
    std::optional<Result<kol::array::Array>> array;
    int stat_errno = 0;
    bool offset_out_of_bounds = false;
  } out;
  detached([&] {
    const std::uint64_t offset = offset_arg.value_or(0);
    std::uint64_t len = 0;
    if (len_arg) {
      // With a given length the file is not measured, and offset and length go to the reader as
      // they are.
      len = *len_arg;
    } else {
      struct stat st {};
      if (::stat(path.path.c_str(), &st) != 0) {
        // Saved at once, since later calls may overwrite errno before the exception is built.
        out.stat_errno = errno;
        return;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // The sizes are unsigned, so offset 10 in a 4-byte file would wrap to a huge length. An
      // offset equal to the size passes and gives length 0.
      if (offset > size) {
        out.offset_out_of_bounds = true;
        return;
      }
      len = size - offset;
    }
    out.array = mmap ? kol::array::Array::read_from_file_mmap(path.path, offset, len, params, validation)
                     : kol::array::Array::read_from_file_section(path.path, offset, len, params, validation);
  });
  if (out.stat_errno != 0) return raise_os_failure(IoFailure{std::string(), out.stat_errno}, path), nullptr;
  if (out.offset_out_of_bounds) return raise(PyExc_ValueError, "offset is out of bounds"), nullptr;
  if (!*out.array) return raise_error(out.array->error()), nullptr;
  return array::wrap(std::move(**out.array));
}

PyObject* read_file_object(PyObject* obj, bool offset_given, std::optional<std::uint64_t> len, bool mmap,
                           const storage::ArrayParams& params, Validation validation) {
  // Checked up front so that an argument of the wrong kind gets a message naming both accepted
  // forms.
  PyResult<bool> readable = has_attr(obj, "read");
  if (!readable) return nullptr;
  if (!*readable) {
    PyErr_SetString(PyExc_TypeError, "Expected a file path or a file-like object with a 'read' method");
    return nullptr;
  }
  PyResult<PyReader> reader = PyReader::make(obj);
  if (!reader) return nullptr;
  // The test is whether an offset was given, not its value, so offset=0 is refused too while
  // offset=None is accepted.
  if (offset_given) return raise(PyExc_ValueError, "offset is not supported for file-like readers"), nullptr;
  if (mmap) return raise(PyExc_ValueError, "mmap=True is not supported for file-like readers"), nullptr;
  Result<kol::archive::BufferedReader> buffered = kol::archive::BufferedReader::make(*reader);
  if (!buffered) return reader->raise_failure(buffered.error()), nullptr;
  Result<storage::Compact> compact =
      storage::ArrayBlockTableStorageBase<storage::OwnedBlocks>::read_from(*buffered, len, params, validation);
  if (!compact) return reader->raise_failure(compact.error()), nullptr;
  return array::wrap(kol::array::Array(storage::ArrayStorageAny::make(std::move(*compact))));
}

// The indexes follow kReadParams: 0 is the path or reader, then params, offset, len, mmap and
// validation. An omitted optional argument is null.
PyObject* read_array_body(std::span<PyObject* const> a) {
  // Argument conversion in signature order (the type of params first, its contents afterwards).
  if (a[1] != nullptr && a[1] != Py_None && !PyDict_Check(a[1])) return (void)resolve_array_params(a[1]), nullptr;
  PyResult<std::optional<std::uint64_t>> offset = optional_int<std::uint64_t>(a[2], "offset");
  if (!offset) return nullptr;
  PyResult<std::optional<std::uint64_t>> len = optional_int<std::uint64_t>(a[3], "len");
  if (!len) return nullptr;
  PyResult<bool> mmap = bool_arg(a[4], "mmap");
  if (!mmap) return nullptr;
  PyResult<Validation> validation = noted("validation", parse_validation(a[5]));
  if (!validation) return nullptr;
  // The contents of the dict are examined only now, so a bad offset is reported ahead of a bad
  // entry in params.
  PyResult<storage::ArrayParams> params = resolve_array_params(a[1]);
  if (!params) return nullptr;

  // The target comes last: an invalid option is reported before the path is converted or the file
  // touched.
  PyResult<std::optional<PathArg>> path = noted("path_or_reader", as_path(a[0]));
  if (!path) return nullptr;
  if (*path) return read_path(**path, *offset, *len, *mmap, *params, *validation);
  return read_file_object(a[0], offset->has_value(), *len, *mmap, *params, *validation);
}

// ---- write_array ----

// Whether `mode` is a mode string of `open()` that appends: made only of open()'s mode characters,
// one of them "a". Another attribute that happens to be called `mode` ("data", "rw-r--r--") is not.
bool is_append_mode(std::string_view mode) {
  return mode.find('a') != std::string_view::npos && mode.find_first_not_of("rwxabt+U") == std::string_view::npos;
}

// Whether `obj` is certainly a file opened for appending, whose writes all land at its end: its
// `mode` says so, or its descriptor has O_APPEND. Anything that cannot be asked counts as no.
bool opened_for_appending(PyObject* obj) {
  PyRef mode = PyRef::steal(PyObject_GetAttrString(obj, "mode"));
  // Some file-like objects keep a number or something else in mode. Those fall through to the
  // descriptor check.
  if (mode && PyUnicode_Check(mode.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(mode.get(), &n);
    if (s != nullptr && is_append_mode(std::string_view(s, static_cast<std::size_t>(n)))) return true;
  }
  // A failed lookup leaves an exception pending, which must be gone before the next call into
  // Python.
  PyErr_Clear();
  PyRef fileno = PyRef::steal(PyObject_CallMethod(obj, "fileno", nullptr));
  if (fileno && PyLong_Check(fileno.get())) {
    const long fd = PyLong_AsLong(fileno.get());
    // The upper bound makes the cast to int lossless. A value too large for long comes back as -1
    // with an exception set; it fails this test and the exception is cleared below.
    if (fd >= 0 && fd <= INT32_MAX) {
      // Catches a descriptor opened with O_APPEND and then wrapped in a file object whose mode
      // string does not show it.
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
      if (flags != -1 && (flags & O_APPEND) != 0) return true;
    }
  }
  PyErr_Clear();
  return false;
}

// The array is borrowed, so the caller must hold its reference until this returns.
PyObject* write_path(PyObject* array_obj, const PathArg& path, bool append, const storage::ArrayParams& params) {
  const array::Array* arr = array::as_array(array_obj);
  // The two kinds of failure are raised differently: os_failure as an OSError naming the path,
  // core through raise_error. The lambda returns after setting either one, so at most one is
  // filled.
  struct Outcome {
    std::optional<IoFailure> os_failure;
    std::optional<Error> core;
  } out;
  detached([&] {
    kol::archive::IoResult<BufferedFileWriter> file =
        BufferedFileWriter::open(path.path, append ? OpenMode::Append : OpenMode::CreateNew);
    if (!file) {
      out.os_failure = std::move(file).error();
      return;
    }
    {
      // The guard supplies the read context for the write and is released at the end of this
      // block, before the file is flushed and closed.
      Result<array::ContextGuard> guard = arr->read_ctx();
      if (!guard) {
        out.core = std::move(guard).error();
        return;
      }
      if (Status s = arr->storage.write_to_with(*file, params, guard->ctx()); !s) {
        out.core = std::move(s).error();
        return;
      }
    }
    // Buffered data may reach the file only now, so a full disk can first show up in flush or
    // close. Both results are checked before success is reported.
    if (IoStatus s = file->flush(); !s) {
      out.os_failure = std::move(s).error();
      return;
    }
    if (IoStatus s = file->close(); !s) out.os_failure = std::move(s).error();
  });
  if (out.os_failure) return raise_os_failure(*out.os_failure, path), nullptr;
  if (out.core) return raise_error(*out.core), nullptr;
  Py_RETURN_NONE;
}

PyObject* write_file_object(PyObject* array_obj, PyObject* obj, const storage::ArrayParams& params) {
  // Refused before a writer is made, so nothing has been written to the object when the exception
  // is raised.
  if (opened_for_appending(obj)) {
    PyErr_SetString(PyExc_ValueError,
                    "cannot write an archive to a file object opened for appending: the writer seeks back to "
                    "complete the archive, and appended writes would land at the end; open the file with 'r+b' "
                    "(or 'wb') and seek to its end instead");
    return nullptr;
  }
  PyResult<PyWriter> writer = PyWriter::make(obj);
  if (!writer) return nullptr;
  const array::Array* arr = array::as_array(array_obj);
  {
    Result<array::ContextGuard> guard = arr->read_ctx();
    if (!guard) return raise_error(guard.error()), nullptr;
    if (Status s = arr->storage.write_to_with(*writer, params, guard->ctx()); !s) {
      return writer->raise_failure(error_type(s.error()), s.error().message()), nullptr;
    }
  }
  // A write error held back by buffering can surface here, so success is reported only after the
  // flush.
  if (IoStatus s = writer->flush(); !s) return writer->raise_failure(PyExc_OSError, s.error().text), nullptr;
  Py_RETURN_NONE;
}

// The body shared by `write_array` and `Array.write_to`.
PyObject* write_body(PyObject* array_in, PyObject* target, PyObject* append_obj, PyObject* params_obj) {
  PyResult<bool> append = bool_arg(append_obj, "append");
  if (!append) return nullptr;
  PyResult<storage::ArrayParams> params = resolve_array_params(params_obj);
  if (!params) return nullptr;
  // Owns a reference on both branches below, which keeps the array alive during the write.
  PyRef array_obj;
  if (array::is_array(array_in)) {
    array_obj = PyRef::borrow(array_in);
  } else {
    // Other inputs are turned into an array with the same params that the archive is written with.
    PyResult<ops::common::operand::Operand> operand =
        ops::common::operand::Operand::from_any_with_params(array_in, *params, false);
    if (!operand) return nullptr;
    array_obj = PyRef::steal(std::move(*operand).into_py_array());
    if (!array_obj) return nullptr;
  }

  PyResult<std::optional<PathArg>> path = noted("path_or_writer", as_path(target));
  if (!path) return nullptr;
  // The append flag matters on this branch only; a file object is written from its current
  // position.
  if (*path) return write_path(array_obj.get(), **path, *append, *params);

  PyResult<bool> writable = has_attr(target, "write");
  if (!writable) return nullptr;
  if (!*writable) {
    PyErr_SetString(PyExc_TypeError, "Expected a file path or a file-like object with a 'write' method");
    return nullptr;
  }
  return write_file_object(array_obj.get(), target, *params);
}

// The indexes follow kWriteParams: array, target, append, params.
PyObject* write_array_body(std::span<PyObject* const> a) { return write_body(a[0], a[1], a[2], a[3]); }

using type_hint::kBool;
using type_hint::kIndexOrNone;
using type_hint::kParams;
constexpr const char* kReaderHint = "str | os.PathLike[str] | typing.BinaryIO";
constexpr const char* kWriterHint = "str | os.PathLike[str] | typing.BinaryIO";
// The order here fixes the indexes that read_array_body uses; inserting or moving an entry shifts
// them.
constexpr Param kReadParams[] = {arg("path_or_reader", kReaderHint), kwarg_opt("params", kParams),
                                 kwarg_opt("offset", kIndexOrNone),  kwarg_opt("len", kIndexOrNone),
                                 kwarg_opt("mmap", kBool),           kwarg_opt("validation", kValidationHint)};
constexpr Param kWriteParams[] = {arg("array"), arg("path_or_writer", kWriterHint), kwarg_opt("append", kBool),
                                  kwarg_opt("params", kParams)};
// The same parameters as kWriteParams without the leading array, which is the object the method is
// called on.
constexpr Param kWriteToParams[] = {arg("path_or_writer", kWriterHint), kwarg_opt("append", kBool),
                                    kwarg_opt("params", kParams)};
// Gives the position in write_array's arguments for each parameter of write_to: path_or_writer
// goes to 1, append to 2 and params to 3. Position 0 is left for the array itself.
constexpr std::uint8_t kWriteToSlots[] = {1, 2, 3};

constexpr ops::MethodForm kWriteToMethod = {{"write_to", kWriteToParams, type_hint::kNone}, kWriteToSlots,
                                            "write_to($self, path_or_writer, *, append=False, params=None)\n--\n\n"
                                            "Writes the array as an archive to a file path or a binary file object."
                                            " See [`kol.write_array()`][kol.write_array]."};

// The first line up to the "--" marker follows CPython's convention for a text signature, which
// inspect can read. It repeats names and defaults by hand, so it must be kept in step with
// kReadParams.
constexpr const char* kReadArrayDoc =
    "read_array(path_or_reader, *, params=None, offset=None, len=None, mmap=False, validation=None)\n--\n\n"
    "Opens an archive written by write_array and returns it as a compressed Array.\n"
    "\n"
    "path_or_reader is a file path (str or os.PathLike) or a binary file object with read, seek and\n"
    "tell, read from its current position. With a path, offset and len select the archive inside\n"
    "the file (default: from offset to the end), and mmap=True maps the file instead of reading the\n"
    "blocks into memory (the file must not change while the array lives). With a file object, len\n"
    "bounds the archive; offset and mmap are not supported. validation='strict' (the default, also\n"
    "None) checks every block location when the archive is opened, 'minimal' only the headers and\n"
    "lengths (a damaged block then fails when it is read). params take the read side of the params\n"
    "dict; the block shape is always the archive's.";

constexpr const char* kWriteArrayDoc =
    "write_array(array, path_or_writer, *, append=False, params=None)\n--\n\n"
    "Writes an array as an archive to a file path or a binary file object.\n"
    "\n"
    "A compressed array's blocks are copied as they are (params are then ignored); any other array\n"
    "(a lazy chain, a NumPy array, anything asarray accepts) is compacted into the file block by\n"
    "block with params, without holding the whole data in memory. With a path the file must not\n"
    "exist (FileExistsError) unless append=True, which adds the archive at the end of the file;\n"
    "read it back with read_array(path, offset=old_size, len=new_size - old_size). A file object\n"
    "needs write, seek and tell (flush is called when present); the archive starts at its current\n"
    "position, and it must not be opened for appending, since the writer seeks back to complete\n"
    "the archive.";

}  // namespace

// With constinit the tables are initialised at compile time, so code running during static
// initialisation of another source can use them already.
constinit const ops::OpDef kReadArrayOp = {{"read_array", kReadParams}, kReadArrayDoc, read_array_body};
constinit const ops::MethodOpDef kWriteArrayOp = {{"write_array", kWriteParams, type_hint::kNone}, kWriteArrayDoc,
                                            write_array_body, &kWriteToMethod};

}  // namespace kol::py::archive
