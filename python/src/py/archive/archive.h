// The archive functions of the module: `read_array`, `write_array` and the method
// `Array.write_to`, which runs the body of `write_array` with the array itself. Each takes a file
// path (a str, or an object whose path protocol yields one) or a binary file object. With a path
// the whole file work runs detached from the interpreter and operating-system failures of opening,
// sizing, flushing and closing the file are raised as the matching OSError subclass; with a file
// object the work runs attached through `PyReader`/`PyWriter` (py_stream.h). Every core error,
// including a file object's exception met inside the archive code ("IO error: {}"), is raised as
// RuntimeError with its message and the file object's exception as its __cause__; an exception
// that is not an Exception (KeyboardInterrupt, SystemExit) is raised again as it is.
#pragma once

#include <Python.h>

namespace kol::py::archive {

// Registration-list entries: new references to the module-bound functions.
PyObject* make_read_array(PyObject* module);
PyObject* make_write_array(PyObject* module);

// `Array.write_to(self, path_or_writer, *, append=False, params=None)`, for the class's method
// table (METH_FASTCALL | METH_KEYWORDS); returns None. Lets no C++ exception escape.
PyObject* array_write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
extern const char kWriteToDoc[];

}  // namespace kol::py::archive
