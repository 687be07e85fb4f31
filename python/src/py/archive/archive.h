// The archive functions of the module: `read_array`, `write_array` and the method
// `Array.write_to`, which runs the body of `write_array` with the array itself. Each takes a file
// path (a str, or an object whose path protocol yields one) or a binary file object. With a path
// the whole file work runs detached from the interpreter and operating-system failures of opening,
// sizing, flushing and closing the file are raised as the matching OSError subclass; with a file
// object the work runs attached through `PyReader`/`PyWriter` (py_stream.h). Every core error,
// including a file object's exception met inside the archive code ("IO error: {}"), is raised as
// RuntimeError with its message and the file object's exception as its __cause__; an exception
// that is not an Exception (KeyboardInterrupt, SystemExit) or is a MemoryError is raised again as
// it is.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::archive {

// `read_array`, and `write_array` with its method `Array.write_to(path_or_writer, *, append=False,
// params=None)`, which returns None.
extern const ops::OpDef kReadArrayOp;
extern const ops::MethodOpDef kWriteArrayOp;

inline constexpr const ops::OpDef* kDefinitions[] = {&kReadArrayOp, &kWriteArrayOp};

}  // namespace kol::py::archive
