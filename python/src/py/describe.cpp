/*
 * Turns the module's member list and the class tables into one JSON array of descriptions. The
 * entry function at the end picks a describing function for each member; these append finished
 * JSON objects, as strings, to a shared list that is joined at the end. Names, kinds and
 * annotations come from the tables, but defaults exist only in the docstrings' text signatures, so
 * those are parsed and checked against the tables. An object's closing brace is written by a
 * destructor, which is why each object is built in an inner block before its string is moved away.
 */
#include "py/describe.h"

#include <string>
#include <string_view>
#include <vector>

#include "kol/util/assert.h"
#include "py/array_class.h"
#include "py/module.h"
#include "py/ops/op_def.h"
#include "py/util/args.h"
#include "py/util/params.h"

namespace kol::py::type_hint {

namespace {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the
    // control-character test below; as unsigned it is 195 and is copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;  // UTF-8 passes through
        }
    }
  }
  out += '"';
}

// One JSON object, written field by field.
class Object {
 public:
  // Holds only a reference, so the string must outlive the object. Nested objects write to the
  // same string and must be destroyed before their parent writes again.
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  ~Object() { out_ += '}'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void field(std::string_view key, std::string_view value) {
    key_(key);
    append_string(out_, value);
  }
  // Writes the key and colon, then hands back the whole output string; the caller must append one
  // complete JSON value before the next field.
  std::string& raw_field(std::string_view key) {
    key_(key);
    return out_;
  }

 private:
  void key_(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// The views point into the docstring, which must outlive them.
struct TextParam {
  std::string_view name;
  std::string_view default_value;  // empty when required
  bool keyword_only;
};

// The docstring split as the interpreter splits it: the text signature "{name}({params})\n--\n\n"
// and the rest, which `__doc__` shows.
struct SplitDoc {
  std::vector<TextParam> params;
  std::string_view body;
};

// For "numpy($self, index=None, *, out=None)" as a method, this gives index with default None and
// out with default None, keyword-only. Neither $self nor the star becomes a parameter.
SplitDoc split_doc(std::string_view doc, std::string_view name, bool method) {
  static constexpr std::string_view kEnd = ")\n--\n\n";
  const std::size_t end = doc.find(kEnd);
  // The prefix test comes first: once it holds, name.size() is a valid position for the second
  // substr, which would throw on a shorter docstring.
  if (doc.substr(0, name.size()) != name || doc.substr(name.size(), 1) != "(" || end == std::string_view::npos) {
    internal_failure_fmt("{}: the docstring does not open with its text signature", name);
  }
  // For "item($self)" the end is at 10 and the name has 4 characters, so 5 characters from
  // position 5 are taken: "$self".
  std::string_view list = doc.substr(name.size() + 1, end - name.size() - 1);
  SplitDoc out{{}, doc.substr(end + kEnd.size())};
  bool keyword_only = false;
  bool first = true;
  while (!list.empty()) {
    const std::size_t comma = list.find(", ");
    // Items are separated by a comma and a space, so a default must not contain that pair. Without
    // a comma, substr takes all that is left.
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 2);
    if (method && first) {
      if (item != "$self") internal_failure_fmt("{}: the text signature does not start with $self", name);
    } else if (item == "*") {
      keyword_only = true;
    } else {
      const std::size_t eq = item.find('=');
      out.params.push_back({item.substr(0, eq), eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1),
                            keyword_only});
    }
    first = false;
  }
  // Catches an empty list, for which the loop never ran.
  if (method && first) internal_failure_fmt("{}: the text signature does not start with $self", name);
  return out;
}

// A null annotation or default leaves its field out, as for self.
void positional_only(std::string& out, std::string_view name, const char* annotation,
                     const char* default_value = nullptr) {
  Object p(out);
  p.field("name", name);
  p.field("kind", "positional_only");
  if (annotation != nullptr) p.field("annotation", annotation);
  if (default_value != nullptr) p.field("default", default_value);
}

// A function or method: the table gives names, kinds and annotations, the text signature the
// defaults; the two must agree.
void describe_callable(std::vector<std::string>& items, std::string_view qualname, const Signature& sig,
                       const char* doc, bool method, const char* group) {
  // The docstring opens with the bare name, so sig.name is checked here; the qualified name serves
  // the output and the messages.
  const SplitDoc split = split_doc(doc, sig.name, method);
  if (split.params.size() != sig.params.size()) {
    internal_failure_fmt("{}: the text signature has {} parameters, the table {}", qualname, split.params.size(),
                         sig.params.size());
  }
  std::string out;
  {
    Object o(out);
    o.field("name", qualname);
    o.field("kind", method ? "method" : "function");
    std::string& list = o.raw_field("parameters");
    list += '[';
    if (method) positional_only(list, "self", nullptr);
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
      const Param& p = sig.params[i];
      const TextParam& t = split.params[i];
      const bool keyword_only = p.kind == ParamKind::KeywordOnly;
      // The last test is true on disagreement: a default of "None" is not empty, which equals
      // has_default only when the table says there is none.
      if (t.name != p.name || t.keyword_only != keyword_only || t.default_value.empty() == p.has_default) {
        internal_failure_fmt("{}: parameter {} is '{}' in the text signature, '{}'{}{} in the table", qualname, i,
                             t.name, p.name, keyword_only ? " keyword-only" : "", p.has_default ? " with a default" : "");
      }
      // A method's list already holds self, so even its first parameter needs a comma.
      if (method || i > 0) list += ',';
      Object po(list);
      po.field("name", p.name);
      po.field("kind", keyword_only ? "keyword_only" : "positional_or_keyword");
      po.field("annotation", p.annotation);
      if (p.has_default) po.field("default", t.default_value);
    }
    list += ']';
    o.field("returns", sig.returns);
    o.field("doc", split.body);
    // Checked before the pointer becomes a string_view, which cannot be made from null.
    KOL_ASSERT(group != nullptr, "{}: in no group", qualname);
    o.field("group", group);
  }
  items.push_back(std::move(out));
}

void describe_value(std::vector<std::string>& items, std::string_view qualname, const char* kind,
                    const char* annotation, const char* doc) {
  std::string out;
  {
    Object o(out);
    o.field("name", qualname);
    o.field("kind", kind);
    o.field("returns", annotation);
    if (doc != nullptr) o.field("doc", doc);
  }
  items.push_back(std::move(out));
}

// One slot can give several items: "__add__ __radd__" yields Array.__add__ and Array.__radd__ with
// the same operand and result.
void describe_slot(std::vector<std::string>& items, const array::ClassSlot& slot) {
  std::string_view names = slot.names;
  while (!names.empty()) {
    const std::size_t space = names.find(' ');
    const std::string name = "Array." + std::string(names.substr(0, space));
    names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
    if (slot.form == array::SlotForm::Attribute) {
      describe_value(items, name, "attribute", slot.returns, nullptr);
      continue;
    }
    std::string out;
    {
      Object o(out);
      o.field("name", name);
      o.field("kind", "method");
      std::string& list = o.raw_field("parameters");
      list += '[';
      positional_only(list, "self", nullptr);
      if (slot.form == array::SlotForm::Binary || slot.form == array::SlotForm::Ternary) {
        list += ',';
        positional_only(list, slot.operand_name, slot.operand);
      }
      // The comma operator puts both calls under the one condition; kNone serves as annotation and
      // as default.
      if (slot.form == array::SlotForm::Ternary) list += ',', positional_only(list, "mod", kNone, kNone);
      list += ']';
      o.field("returns", slot.returns);
    }
    items.push_back(std::move(out));
  }
}

void describe_class(std::vector<std::string>& items) {
  const array::ClassTables& tables = array::class_tables();
  {
    std::string out;
    {
      Object o(out);
      o.field("name", "Array");
      o.field("kind", "class");
      o.field("doc", tables.doc);
    }
    items.push_back(std::move(out));
  }
  for (const array::ClassProperty& p : tables.properties) {
    describe_value(items, "Array." + std::string(p.def.name), "property", p.annotation, p.def.doc);
  }
  for (const array::ClassMethod& m : tables.methods) {
    describe_callable(items, "Array." + std::string(m.def.ml_name), *m.signature, m.def.ml_doc, true, m.group);
  }
  for (const array::ClassSlot& s : tables.slots) {
    // Hidden slots, such as the deallocator, have null names, which the splitting in describe_slot
    // could not take.
    if (s.form != array::SlotForm::Hidden) describe_slot(items, s);
  }
  for (const array::ClassAttribute& a : tables.none_attributes) {
    describe_value(items, "Array." + std::string(a.name), "attribute", a.annotation, nullptr);
  }
}

void describe_params_dict(std::vector<std::string>& items) {
  std::string out;
  {
    Object o(out);
    o.field("name", "ArrayParams");
    o.field("kind", "typed_dict");
    std::string& list = o.raw_field("fields");
    list += '[';
    for (const ArrayParamsKey& key : kArrayParamsKeys) {
      // Comparing addresses finds the first element; this needs key to be a reference into the
      // array, not a copy.
      if (&key != kArrayParamsKeys) list += ',';
      Object f(list);
      f.field("name", key.name);
      f.field("annotation", key.annotation);
    }
    list += ']';
    o.field("doc", kArrayParamsDoc);
  }
  items.push_back(std::move(out));
}

}  // namespace

std::string describe_all(std::span<const ModuleMember> members) {
  std::vector<std::string> items;
  for (const ModuleMember& member : members) {
    if (member.function != nullptr) {
      const ops::OpDef& def = *member.function;
      // The output uses the member's name while the docstring is checked against the function's
      // own, so the two must match.
      KOL_ASSERT(std::string_view(member.name) == def.function.name, "{}: listed as {}", def.function.name,
                 member.name);
      describe_callable(items, member.name, def.function, def.doc, false, member.group);
    } else if (member.annotation != nullptr) {
      describe_value(items, member.name, "attribute", member.annotation, nullptr);
    } else if (member.base != nullptr) {
      std::string out;
      {
        Object o(out);
        o.field("name", member.name);
        o.field("kind", "class");
        o.field("base", member.base);
        o.field("doc", member.doc);
      }
      items.push_back(std::move(out));
    } else {
      // A member with no function, annotation or base can only be the class, described from its
      // own tables.
      KOL_ASSERT(std::string_view(member.name) == "Array", "{}: a member with no description", member.name);
      describe_class(items);
    }
  }
  // Added once after the members, so even an empty member list gives an array of one object.
  describe_params_dict(items);
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",\n";
    out += items[i];
  }
  out += "]";
  return out;
}

}  // namespace kol::py::type_hint
