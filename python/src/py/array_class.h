// The class `kol.Array` as Python sees it: its tables (methods, properties, type slots, class
// attributes), from which the type object is made and the descriptions are read, and the
// registration-list entry that adds the class to the module. The per-operation methods come from
// the one list of operations (py/operations.h), in the class's order.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "py/ops/op_def.h"
#include "py/util/args.h"

namespace kol::py::array {

// Registration-list entry: a new reference to the class object.
PyObject* make_array_class(PyObject* module);

// The class's tables, each entry with what its description is made from: the type is created from
// them, and the descriptions read them.
struct ClassMethod {
  PyMethodDef def;
  const Signature* signature;  // parameters after self, and the result
  const char* group;           // its group in the API reference
};
struct ClassProperty {
  PyGetSetDef def;
  const char* annotation;  // of the value
};
// How a type slot shows in the class: the special methods it makes (space-separated names, each
// taking self, for `Binary` one operand, for `Ternary` one operand and the modulo `mod=None`, all
// positional-only) or, for `Attribute`, a class attribute.
enum class SlotForm : std::uint8_t { Hidden, Unary, Binary, Ternary, Attribute };
struct ClassSlot {
  PyType_Slot slot;
  SlotForm form = SlotForm::Hidden;
  const char* names = nullptr;
  const char* operand = nullptr;  // annotation of the operand
  const char* returns = nullptr;  // annotation of the result, or of the attribute
  const char* operand_name = "value";  // as the interpreter's wrapper of the slot names it
};
// A class attribute set on the type once it is made (its value None).
struct ClassAttribute {
  const char* name;
  const char* annotation;
};
struct ClassTables {
  const char* doc;
  std::span<const ClassMethod> methods;
  std::span<const ClassProperty> properties;
  std::span<const ClassSlot> slots;
  std::span<const ClassAttribute> none_attributes;
};
const ClassTables& class_tables();

}  // namespace kol::py::array

namespace kol::py::ops {

// The entry of `D`'s method in the class's method table, listed under `group` in the API
// reference.
template <const auto& D>
array::ClassMethod class_method(const char* group) {
  return {{D.method->signature.name, detail::as_cfunction(&fastcall_entry<&detail::method_impl<D>>),
           METH_FASTCALL | METH_KEYWORDS, D.method->doc},
          &D.method->signature, group};
}

}  // namespace kol::py::ops
