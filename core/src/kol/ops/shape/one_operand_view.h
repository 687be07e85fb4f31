// What a view over one operand holds and forwards, so that each view keeps only its own mapping
// (its parameters, its read and its plan). `OneOperandView` holds the operand for the view's life
// and gives the dtype (the operand's) and the tree entry (`Name` over the operand). Its two forms
// give the shape and the spec: `SameShapeView` takes both from the operand; `NewShapeView` holds a
// shape and a dynamic spec of its own, derived once by the view's constructor. The spec's shared
// part is the operand's in both.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "kol/dimension.h"
#include "kol/ops/elementwise/node_name.h"
#include "kol/storage/any.h"

namespace kol::ops::shape {

// `Operand`: a type-erased handle, or a view held by value (`Broadcast` over `InsertDim`).
template <NodeName Name, class Operand = storage::ArrayStorageAny>
class OneOperandView : public storage::ArrayStorage {
 public:
  const Dtype& dtype() const override { return operand_.dtype(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo(Name.view(), {&operand_}); }

  const Operand& operand() const { return operand_; }

 protected:
  explicit OneOperandView(Operand operand) : operand_(std::move(operand)) {}

  Operand operand_;
};

// Shape and dynamic spec are the operand's; the flags byte is 0.
template <NodeName Name>
class SameShapeView : public OneOperandView<Name> {
 public:
  std::span<const std::uint64_t> shape() const override { return this->operand_.shape(); }
  storage::ArraySpec spec() const override {
    const storage::ArraySpec s = this->operand_.spec();
    return storage::ArraySpec(s.shared_ref(), s.dynamic(), 0);
  }

 protected:
  using OneOperandView<Name>::OneOperandView;
};

// Shape and dynamic spec are the view's own; the flags byte is `flags`, 0 unless the view keeps
// some of its operand's.
template <NodeName Name, class Operand = storage::ArrayStorageAny>
class NewShapeView : public OneOperandView<Name, Operand> {
 public:
  std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
  storage::ArraySpec spec() const override {
    return storage::ArraySpec(this->operand_.spec().shared_ref(), spec_, flags_);
  }

 protected:
  NewShapeView(Operand operand, DimDyn shape, storage::ArraySpecDynamic spec, std::uint8_t flags = 0)
      : OneOperandView<Name, Operand>(std::move(operand)), shape_(shape), spec_(std::move(spec)), flags_(flags) {}

  DimDyn shape_;
  storage::ArraySpecDynamic spec_;
  std::uint8_t flags_;
};

}  // namespace kol::ops::shape
