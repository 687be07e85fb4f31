/*
 * Reports a box that breaks an iterator's preconditions as an internal failure and does not
 * return.
 */
#include "kol/util/iter/nd.h"

namespace kol {

void nd_iter_bad_box(std::size_t begin_len, std::size_t end_len) {
  internal_failure_fmt(
      "assertion failed: begin ({} dims), end ({} dims) and the extension must agree in ndim (at most {}) and "
      "begin <= end in every dim",
      begin_len, end_len, NDIM_MAX);
}

}  // namespace kol
