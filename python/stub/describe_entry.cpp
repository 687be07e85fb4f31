// The entry of the build-time library from which the module's descriptions and type stub are
// generated (make_stub.py): the module's own definition and tables, asked for their descriptions.
#include <exception>
#include <string>

#include "py/describe.h"
#include "py/module.h"

// The descriptions as one JSON array, or "!" and the reason they could not be made (a docstring
// that disagrees with its table). The text lives until the library is unloaded.
extern "C" __attribute__((visibility("default"))) const char* kol_describe() {
  static const std::string text = [] {
    try {
      return kol::py::type_hint::describe_all(kol::py::module_members());
    } catch (const std::exception& e) {
      return "!" + std::string(e.what());
    }
  }();
  return text.c_str();
}
