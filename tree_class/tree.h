#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace sylvara {

// Tests define this to inspect the links behind the public interface.
struct TreeAccess;

/// An ordered rooted tree that owns its nodes, with deep-copy value semantics.
///
/// Each node links to its parent, first and last child, and previous and next sibling; links
/// that lead nowhere are null. A sentinel `head` holds no record and closes the top level into a
/// ring. Positions are thin node handles: a pre-order position walks the whole tree, a
/// sibling position (from `children`) walks one child list and remembers the parent, so its
/// past-the-end position still belongs to that parent.
///
/// Invariants, checked by the tests after every mutation:
/// - head closes the top-level ring: in an empty tree head's previous and next links are head
///   itself; otherwise both are the root, the root's previous and next links are head, and the
///   root's parent is null. There is at most one top-level node. head's parent link is head
///   itself, which is how a position recognises the sentinel.
/// - Parent and child links agree: a node without children has null first and last child;
///   otherwise its first child has no previous sibling, its last child no next sibling, and
///   every child in between names it as parent.
/// - Siblings are doubly linked: a's next is b exactly when b's previous is a.
/// - size() equals the number of nodes reachable from the root.
///
/// Copying, assignment, erase and destruction never recurse, so a caterpillar of 10^5 tips is
/// as safe as a balanced tree. add_child is O(1); moving a tree is O(1).
template <typename T>
class Tree {
  struct Links {
    Links* parent = nullptr;
    Links* first_child = nullptr;
    Links* last_child = nullptr;
    Links* prev_sibling = nullptr;
    Links* next_sibling = nullptr;
  };
  struct Node : Links {
    explicit Node(const T& value) : data(value) {}
    explicit Node(T&& value) : data(std::move(value)) {}
    T data;
  };

 public:
  template <bool Const>
  class basic_position {
   public:
    using value_type = T;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;

    /// A null position, designating nothing.
    basic_position() = default;
    /// A mutable position converts to a read-only one, never the other way round.
    template <bool C2, typename = std::enable_if_t<Const && !C2>>
    basic_position(const basic_position<C2>& other) : node_(other.node_) {}  // NOLINT

    /// The record of the designated node. Precondition: not null and not head.
    reference operator*() const {
      assert(node_ != nullptr && !Tree::is_head(node_) && "dereferencing a null or end position");
      return static_cast<Node*>(node_)->data;
    }
    pointer operator->() const { return &**this; }

    /// True when the position designates no node.
    bool is_null() const { return node_ == nullptr; }

    /// Equal when both designate the same node (or both are null).
    template <bool C2>
    bool operator==(const basic_position<C2>& other) const {
      return node_ == other.node_;
    }
    template <bool C2>
    bool operator!=(const basic_position<C2>& other) const {
      return node_ != other.node_;
    }

   protected:
    explicit basic_position(Links* node) : node_(node) {}
    Links* node_ = nullptr;

    template <bool>
    friend class basic_position;
    template <bool>
    friend class basic_pre_order_iterator;
    template <bool>
    friend class basic_sibling_iterator;
    friend class Tree;
    friend struct ::sylvara::TreeAccess;
  };

  /// Walks the whole tree in pre-order: a node before its children, children in order.
  template <bool Const>
  class basic_pre_order_iterator : public basic_position<Const> {
   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;

    basic_pre_order_iterator() = default;
    basic_pre_order_iterator(const basic_position<Const>& p)  // NOLINT
        : basic_position<Const>(p) {}
    template <bool C2, typename = std::enable_if_t<Const && !C2>>
    basic_pre_order_iterator(const basic_position<C2>& p)  // NOLINT
        : basic_position<Const>(p) {}

    /// First child if any, else the next sibling of the nearest node upwards that has one;
    /// after the last node, end().
    basic_pre_order_iterator& operator++() {
      this->node_ = Tree::pre_order_next(this->node_);
      return *this;
    }
    basic_pre_order_iterator operator++(int) {
      basic_pre_order_iterator before = *this;
      ++*this;
      return before;
    }

   private:
    explicit basic_pre_order_iterator(Links* node) : basic_position<Const>(node) {}
    friend class Tree;
  };

  /// Walks one child list. Past its last child it is null but keeps parent_.
  template <bool Const>
  class basic_sibling_iterator : public basic_position<Const> {
   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;

    basic_sibling_iterator() = default;
    basic_sibling_iterator(const basic_position<Const>& p)  // NOLINT
        : basic_position<Const>(p), parent_(parent_of(p.node_)) {}
    template <bool C2, typename = std::enable_if_t<Const && !C2>>
    basic_sibling_iterator(const basic_sibling_iterator<C2>& p)  // NOLINT
        : basic_position<Const>(p), parent_(p.parent_) {}

    /// The next sibling; past the last child, the null end of the parent's child range.
    basic_sibling_iterator& operator++() {
      assert(this->node_ != nullptr && "incrementing past the end of a child range");
      this->node_ = parent_ == nullptr ? nullptr : this->node_->next_sibling;
      return *this;
    }
    basic_sibling_iterator operator++(int) {
      basic_sibling_iterator before = *this;
      ++*this;
      return before;
    }

    /// The node whose children this position runs over; null at the top level.
    basic_pre_order_iterator<Const> range_parent() const {
      return basic_pre_order_iterator<Const>(parent_);
    }

   private:
    basic_sibling_iterator(Links* node, Links* parent)
        : basic_position<Const>(node), parent_(parent) {}
    static Links* parent_of(Links* node) {
      return node == nullptr || Tree::is_head(node) ? nullptr : node->parent;
    }
    Links* parent_ = nullptr;

    template <bool>
    friend class basic_sibling_iterator;
    friend class Tree;
  };

  /// The children of one node, for range-for and explicit iteration.
  template <bool Const>
  class basic_child_range {
   public:
    basic_sibling_iterator<Const> begin() const { return first_; }
    basic_sibling_iterator<Const> end() const { return last_; }

   private:
    basic_child_range(basic_sibling_iterator<Const> first, basic_sibling_iterator<Const> last)
        : first_(first), last_(last) {}
    basic_sibling_iterator<Const> first_;
    basic_sibling_iterator<Const> last_;
    friend class Tree;
  };

  using position = basic_position<false>;
  using const_position = basic_position<true>;
  using pre_order_iterator = basic_pre_order_iterator<false>;
  using const_pre_order_iterator = basic_pre_order_iterator<true>;
  using iterator = pre_order_iterator;
  using const_iterator = const_pre_order_iterator;
  using sibling_iterator = basic_sibling_iterator<false>;
  using const_sibling_iterator = basic_sibling_iterator<true>;
  using child_range = basic_child_range<false>;
  using const_child_range = basic_child_range<true>;

  /// An empty tree: the sentinel only.
  Tree() { reset_head(); }
  /// A deep copy of every node, in the same shape and order.
  Tree(const Tree& other) : Tree() {
    if (!other.empty()) {
      std::size_t count = 0;
      link_root(copy_subtree(other.head_.next_sibling, &count));
      size_ = count;
    }
  }
  /// Takes the other tree's nodes in O(1); the other tree is left empty.
  Tree(Tree&& other) noexcept : Tree() { take(other); }
  /// Replaces every node by a deep copy of the other tree's; unchanged if the copy fails.
  Tree& operator=(const Tree& other) {
    if (this != &other) {
      Tree copy(other);
      swap(copy);
    }
    return *this;
  }
  /// Removes every node, then takes the other tree's nodes in O(1).
  Tree& operator=(Tree&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~Tree() { clear(); }

  /// Exchanges the contents of two trees in O(1).
  void swap(Tree& other) noexcept {
    Links* mine = detach_root();
    Links* theirs = other.detach_root();
    std::swap(size_, other.size_);
    if (theirs != nullptr) {
      link_root(theirs);
    }
    if (mine != nullptr) {
      other.link_root(mine);
    }
  }

  /// The root, or end() when the tree is empty.
  pre_order_iterator begin() { return pre_order_iterator(head_.next_sibling); }
  const_pre_order_iterator begin() const { return const_pre_order_iterator(root_links()); }
  /// The past-the-end position (the sentinel).
  pre_order_iterator end() { return pre_order_iterator(&head_); }
  const_pre_order_iterator end() const { return const_pre_order_iterator(head_links()); }

  /// Number of nodes, O(1).
  std::size_t size() const { return size_; }
  bool empty() const { return head_.next_sibling == &head_; }

  /// Removes every node; iterative.
  void clear() {
    Links* root = detach_root();
    if (root != nullptr) {
      destroy(root);
    }
    size_ = 0;
  }

  /// Parent links from the node to the top level; the root has depth 0. O(depth).
  template <bool C>
  std::size_t depth(const basic_position<C>& p) const {
    assert(is_node(p.node_) && "depth of a null or end position");
    std::size_t d = 0;
    for (const Links* n = p.node_->parent; n != nullptr; n = n->parent) {
      ++d;
    }
    return d;
  }

  /// The parent; null for the root.
  template <bool C>
  basic_pre_order_iterator<C> parent(const basic_position<C>& p) const {
    assert(is_node(p.node_) && "parent of a null or end position");
    return basic_pre_order_iterator<C>(p.node_->parent);
  }

  /// The first child; null when the node has none. O(1).
  template <bool C>
  basic_pre_order_iterator<C> first_child(const basic_position<C>& p) const {
    assert(is_node(p.node_) && "first child of a null or end position");
    return basic_pre_order_iterator<C>(p.node_->first_child);
  }

  /// The last child; null when the node has none. O(1).
  template <bool C>
  basic_pre_order_iterator<C> last_child(const basic_position<C>& p) const {
    assert(is_node(p.node_) && "last child of a null or end position");
    return basic_pre_order_iterator<C>(p.node_->last_child);
  }

  /// The next sibling; at the last child (or the root), the null end of the parent's range.
  template <bool C>
  basic_sibling_iterator<C> next_sibling(const basic_position<C>& p) const {
    assert(is_node(p.node_) && "next sibling of a null or end position");
    Links* parent = p.node_->parent;
    return basic_sibling_iterator<C>(parent == nullptr ? nullptr : p.node_->next_sibling, parent);
  }

  /// The previous sibling; null at the first child and at the root.
  template <bool C>
  basic_pre_order_iterator<C> prev_sibling(const basic_position<C>& p) const {
    assert(is_node(p.node_) && "previous sibling of a null or end position");
    return basic_pre_order_iterator<C>(p.node_->parent == nullptr ? nullptr
                                                                  : p.node_->prev_sibling);
  }

  /// Number of children. O(children).
  template <bool C>
  std::size_t child_count(const basic_position<C>& p) const {
    assert(is_node(p.node_) && "child count of a null or end position");
    std::size_t count = 0;
    for (const Links* c = p.node_->first_child; c != nullptr; c = c->next_sibling) {
      ++count;
    }
    return count;
  }

  /// The children, first to last; empty when there are none.
  template <bool C>
  basic_child_range<C> children(const basic_position<C>& p) const {
    assert(is_node(p.node_) && "children of a null or end position");
    return basic_child_range<C>(basic_sibling_iterator<C>(p.node_->first_child, p.node_),
                                basic_sibling_iterator<C>(nullptr, p.node_));
  }

  /// Appends a node holding a copy of the record as the last child. O(1).
  pre_order_iterator add_child(const position& p, const T& record) {
    return add_child_node(p, new Node(record));
  }
  pre_order_iterator add_child(const position& p, T&& record) {
    return add_child_node(p, new Node(std::move(record)));
  }

  /// Appends a deep copy of the source node and its subtree as the last child. The source may
  /// lie in this tree, even above p.
  pre_order_iterator add_child_subtree(const position& p, const const_position& source) {
    assert(is_node(p.node_) && "adding a subtree under a null or end position");
    assert(is_node(source.node_) && "copying a null or end position");
    std::size_t count = 0;
    Links* copy = copy_subtree(source.node_, &count);
    append_child(p.node_, copy);
    size_ += count;
    return pre_order_iterator(copy);
  }

  /// Creates a node as the previous sibling of p. At end() of an empty tree it creates the
  /// root; at the null end of a child range it appends to that range's parent.
  pre_order_iterator insert_before(const sibling_iterator& p, const T& record) {
    Links* x = p.node_;
    assert((x != nullptr || p.parent_ != nullptr) && "inserting before a null position");
    assert((x == nullptr || !is_head(x) || empty()) && "a tree keeps one top-level node");
    assert((x == nullptr || is_head(x) || x->parent != nullptr) &&
           "a tree keeps one top-level node");
    Links* node = new Node(record);
    if (x == nullptr) {
      append_child(p.parent_, node);
    } else if (is_head(x)) {
      link_root(node);
    } else {
      node->parent = x->parent;
      node->next_sibling = x;
      node->prev_sibling = x->prev_sibling;
      if (x->prev_sibling != nullptr) {
        x->prev_sibling->next_sibling = node;
      } else {
        x->parent->first_child = node;
      }
      x->prev_sibling = node;
    }
    ++size_;
    return pre_order_iterator(node);
  }

  /// Removes the node with its subtree and returns the pre-order position after that subtree.
  pre_order_iterator erase(const position& p) {
    assert(is_node(p.node_) && "erasing a null or end position");
    Links* node = p.node_;
    Links* next = skip_subtree(node);
    unlink(node);
    size_ -= destroy(node);
    return pre_order_iterator(next);
  }

  /// A new tree whose root is a deep copy of the node and its subtree.
  Tree subtree_copy(const const_position& p) const {
    assert(is_node(p.node_) && "copying a null or end position");
    Tree result;
    std::size_t count = 0;
    result.link_root(copy_subtree(p.node_, &count));
    result.size_ = count;
    return result;
  }

  /// Puts a deep copy of the source and its subtree where p and its subtree were; returns the
  /// copy's position. The source may lie in this tree, even inside p's subtree.
  pre_order_iterator replace(const position& p, const const_position& source) {
    assert(is_node(p.node_) && "replacing a null or end position");
    assert(is_node(source.node_) && "replacing from a null or end position");
    std::size_t count = 0;
    Links* fresh = copy_subtree(source.node_, &count);
    Links* old = p.node_;
    fresh->parent = old->parent;
    fresh->prev_sibling = old->prev_sibling;
    fresh->next_sibling = old->next_sibling;
    if (fresh->prev_sibling != nullptr) {
      fresh->prev_sibling->next_sibling = fresh;
    } else {
      fresh->parent->first_child = fresh;
    }
    if (fresh->next_sibling != nullptr) {
      fresh->next_sibling->prev_sibling = fresh;
    } else {
      fresh->parent->last_child = fresh;
    }
    old->parent = old->prev_sibling = old->next_sibling = nullptr;
    size_ = size_ + count - destroy(old);
    return pre_order_iterator(fresh);
  }

 private:
  static bool is_head(const Links* n) { return n->parent == n; }
  static bool is_node(const Links* n) { return n != nullptr && !is_head(n); }

  Links* root_links() const { return const_cast<Links*>(head_.next_sibling); }
  Links* head_links() const { return const_cast<Links*>(&head_); }

  void reset_head() {
    head_.parent = &head_;
    head_.first_child = head_.last_child = nullptr;
    head_.prev_sibling = head_.next_sibling = &head_;
  }

  // Precondition: the tree is empty and root is detached.
  void link_root(Links* root) {
    root->parent = nullptr;
    root->prev_sibling = root->next_sibling = &head_;
    head_.prev_sibling = head_.next_sibling = root;
  }

  // Unlinks and returns the root (null when empty); size_ is left to the caller.
  Links* detach_root() {
    if (empty()) {
      return nullptr;
    }
    Links* root = head_.next_sibling;
    reset_head();
    root->prev_sibling = root->next_sibling = nullptr;
    return root;
  }

  void take(Tree& other) {
    std::size_t count = other.size_;
    Links* root = other.detach_root();
    other.size_ = 0;
    if (root != nullptr) {
      link_root(root);
    }
    size_ = count;
  }

  pre_order_iterator add_child_node(const position& p, Links* node) {
    assert(is_node(p.node_) && "adding a child to a null or end position");
    append_child(p.node_, node);
    ++size_;
    return pre_order_iterator(node);
  }

  static void append_child(Links* parent, Links* child) {
    child->parent = parent;
    child->next_sibling = nullptr;
    child->prev_sibling = parent->last_child;
    if (parent->last_child != nullptr) {
      parent->last_child->next_sibling = child;
    } else {
      parent->first_child = child;
    }
    parent->last_child = child;
  }

  // Every node has a next sibling or a parent (the root's next sibling is head), so the walk
  // upwards always ends.
  static Links* skip_subtree(Links* n) {
    while (n->next_sibling == nullptr) {
      n = n->parent;
    }
    return n->next_sibling;
  }

  static Links* pre_order_next(Links* n) {
    assert(is_node(n) && "incrementing a null or end position");
    return n->first_child != nullptr ? n->first_child : skip_subtree(n);
  }

  void unlink(Links* n) {
    if (n->prev_sibling != nullptr) {
      n->prev_sibling->next_sibling = n->next_sibling;
    } else {
      n->parent->first_child = n->next_sibling;
    }
    if (n->next_sibling != nullptr) {
      n->next_sibling->prev_sibling = n->prev_sibling;
    } else {
      n->parent->last_child = n->prev_sibling;
    }
    if (n->parent == nullptr) {
      reset_head();
    }
    n->parent = n->prev_sibling = n->next_sibling = nullptr;
  }

  // Deletes a detached subtree children first, always taking the first remaining child, so no
  // stack is needed. Returns the number of nodes deleted.
  static std::size_t destroy(Links* top) {
    std::size_t count = 0;
    Links* n = top;
    while (n != nullptr) {
      if (n->first_child != nullptr) {
        n = n->first_child;
        continue;
      }
      Links* up = n == top ? nullptr : n->parent;
      if (up != nullptr) {
        up->first_child = n->next_sibling;
      }
      delete static_cast<Node*>(n);
      ++count;
      n = up;
    }
    return count;
  }

  // A detached deep copy of the subtree at src, made by a pre-order walk of the source that
  // moves a cursor in the copy in step with it.
  static Links* copy_subtree(const Links* src, std::size_t* count) {
    Links* top = new Node(static_cast<const Node*>(src)->data);
    std::size_t made = 1;
    try {
      const Links* s = src;
      Links* d = top;
      for (;;) {
        if (s->first_child != nullptr) {
          s = s->first_child;
          Links* child = new Node(static_cast<const Node*>(s)->data);
          append_child(d, child);
          d = child;
          ++made;
          continue;
        }
        while (s != src && s->next_sibling == nullptr) {
          s = s->parent;
          d = d->parent;
        }
        if (s == src) {
          break;
        }
        s = s->next_sibling;
        Links* sibling = new Node(static_cast<const Node*>(s)->data);
        append_child(d->parent, sibling);
        d = sibling;
        ++made;
      }
    } catch (...) {
      destroy(top);
      throw;
    }
    *count = made;
    return top;
  }

  Links head_;
  std::size_t size_ = 0;

  friend struct ::sylvara::TreeAccess;
};

}  // namespace sylvara
