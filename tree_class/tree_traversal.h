#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "tree_class/tree.h"

namespace sylvara {

/// One node of a walk: its record, its position in the container, its depth below the node
/// the walk started from, and where it stands among its siblings. The walk's first node counts
/// as the only child of nothing: depth 0, first and last child at once.
template <typename T, bool Const>
class TreeWalkStep {
 public:
  using tree_type = std::conditional_t<Const, const Tree<T>, Tree<T>>;
  using position_type = typename Tree<T>::template basic_pre_order_iterator<Const>;
  using reference = std::conditional_t<Const, const T&, T&>;

  /// The node's record.
  reference node() const { return *position_; }
  /// The node's position, valid for as long as the node is in the tree.
  position_type position() const { return position_; }
  /// Number of edges between the node and the walk's first node.
  std::size_t depth() const { return depth_; }
  /// True for the walk's first node (the root when the whole tree is walked).
  bool is_top() const { return depth_ == 0; }
  /// True when the node has no children. O(1).
  bool is_leaf() const { return tree_->first_child(position_).is_null(); }
  /// True when no sibling comes before the node. O(1).
  bool is_first_child() const { return depth_ == 0 || tree_->prev_sibling(position_).is_null(); }
  /// True when no sibling follows the node: in a post-order walk, the parent comes next. O(1).
  bool is_last_child() const { return depth_ == 0 || tree_->next_sibling(position_).is_null(); }

 protected:
  TreeWalkStep() = default;
  TreeWalkStep(tree_type* tree, position_type position, std::size_t depth)
      : tree_(tree), position_(position), depth_(depth) {}

  // The first child, or a null position.
  position_type first_child() const { return tree_->first_child(position_); }
  // The next sibling inside the walk, or a null position.
  position_type next_sibling() const {
    return depth_ == 0 ? position_type() : position_type(tree_->next_sibling(position_));
  }
  position_type parent() const { return tree_->parent(position_); }

  tree_type* tree_ = nullptr;
  position_type position_;  // null past the last node
  std::size_t depth_ = 0;
};

/// A pre-order walk: a node before its children, children in their order. The iterator is
/// its own step, so `for (const auto& it : preorder(tree))` reads it.node() and it.depth().
/// Each step is O(1) amortised with O(1) memory: no stack, so any depth is safe.
template <typename T, bool Const>
class PreorderIterator : public TreeWalkStep<T, Const> {
  using Step = TreeWalkStep<T, Const>;

 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Step;
  using difference_type = std::ptrdiff_t;
  using pointer = const Step*;
  using reference = const Step&;

  /// The past-the-end iterator.
  PreorderIterator() = default;
  /// Starts at `top` (a null `top` is the end): the walk covers top's subtree.
  PreorderIterator(typename Step::tree_type* tree, typename Step::position_type top)
      : Step(tree, top, 0) {}

  const Step& operator*() const { return *this; }
  const Step* operator->() const { return this; }

  PreorderIterator& operator++() {
    auto child = this->first_child();
    if (!child.is_null()) {
      this->position_ = child;
      ++this->depth_;
      return *this;
    }
    for (;;) {
      auto next = this->next_sibling();
      if (!next.is_null()) {
        this->position_ = next;
        return *this;
      }
      if (this->depth_ == 0) {
        this->position_ = typename Step::position_type();
        return *this;
      }
      this->position_ = this->parent();
      --this->depth_;
    }
  }
  PreorderIterator operator++(int) {
    PreorderIterator before = *this;
    ++*this;
    return before;
  }

  bool operator==(const PreorderIterator& other) const {
    return this->position_ == other.position_;
  }
  bool operator!=(const PreorderIterator& other) const { return !(*this == other); }
};

/// A post-order walk: a node after all of its children, children in their order, the walk's
/// first node last. Each step is O(1) amortised with O(1) memory, as for PreorderIterator.
template <typename T, bool Const>
class PostorderIterator : public TreeWalkStep<T, Const> {
  using Step = TreeWalkStep<T, Const>;

 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Step;
  using difference_type = std::ptrdiff_t;
  using pointer = const Step*;
  using reference = const Step&;

  /// The past-the-end iterator.
  PostorderIterator() = default;
  /// Starts at the first leaf below `top` (a null `top` is the end); top comes last.
  PostorderIterator(typename Step::tree_type* tree, typename Step::position_type top)
      : Step(tree, top, 0) {
    if (!top.is_null()) {
      descend();
    }
  }

  const Step& operator*() const { return *this; }
  const Step* operator->() const { return this; }

  PostorderIterator& operator++() {
    if (this->depth_ == 0) {
      this->position_ = typename Step::position_type();
      return *this;
    }
    auto next = this->next_sibling();
    if (!next.is_null()) {
      this->position_ = next;
      descend();
    } else {
      this->position_ = this->parent();
      --this->depth_;
    }
    return *this;
  }
  PostorderIterator operator++(int) {
    PostorderIterator before = *this;
    ++*this;
    return before;
  }

  bool operator==(const PostorderIterator& other) const {
    return this->position_ == other.position_;
  }
  bool operator!=(const PostorderIterator& other) const { return !(*this == other); }

 private:
  // Down the first children to a node without any.
  void descend() {
    for (auto child = this->first_child(); !child.is_null(); child = this->first_child()) {
      this->position_ = child;
      ++this->depth_;
    }
  }
};

/// A walk as a range for range-for.
template <typename Iterator>
class TreeWalk {
 public:
  TreeWalk(Iterator first) : first_(first) {}  // NOLINT
  Iterator begin() const { return first_; }
  Iterator end() const { return Iterator(); }

 private:
  Iterator first_;
};

/// Every node of the tree in pre-order, each with its depth (the root's is 0).
template <typename T>
TreeWalk<PreorderIterator<T, true>> preorder(const Tree<T>& tree) {
  return PreorderIterator<T, true>(
      &tree, tree.empty() ? typename Tree<T>::const_position() : tree.begin());
}
template <typename T>
TreeWalk<PreorderIterator<T, false>> preorder(Tree<T>& tree) {
  return PreorderIterator<T, false>(&tree,
                                    tree.empty() ? typename Tree<T>::position() : tree.begin());
}
/// The subtree of `top` in pre-order, depths counted from top. Precondition: a node of tree.
template <typename T>
TreeWalk<PreorderIterator<T, true>> preorder(const Tree<T>& tree,
                                             typename Tree<T>::const_position top) {
  return PreorderIterator<T, true>(&tree, top);
}
template <typename T>
TreeWalk<PreorderIterator<T, false>> preorder(Tree<T>& tree, typename Tree<T>::position top) {
  return PreorderIterator<T, false>(&tree, top);
}

/// Every node of the tree in post-order, each with its depth (the root's is 0).
template <typename T>
TreeWalk<PostorderIterator<T, true>> postorder(const Tree<T>& tree) {
  return PostorderIterator<T, true>(
      &tree, tree.empty() ? typename Tree<T>::const_position() : tree.begin());
}
template <typename T>
TreeWalk<PostorderIterator<T, false>> postorder(Tree<T>& tree) {
  return PostorderIterator<T, false>(&tree,
                                     tree.empty() ? typename Tree<T>::position() : tree.begin());
}
/// The subtree of `top` in post-order, depths counted from top. Precondition: a node of tree.
template <typename T>
TreeWalk<PostorderIterator<T, true>> postorder(const Tree<T>& tree,
                                               typename Tree<T>::const_position top) {
  return PostorderIterator<T, true>(&tree, top);
}
template <typename T>
TreeWalk<PostorderIterator<T, false>> postorder(Tree<T>& tree, typename Tree<T>::position top) {
  return PostorderIterator<T, false>(&tree, top);
}

}  // namespace sylvara
