/*
 * Walks the raw links of a Tree and names the first one that is out of place. It checks head's
 * ring, then the root, then every node in pre-order, and last the node count against size_. The
 * order matters: each stage follows links that an earlier stage has verified.
 */
#pragma once

#include <cstddef>
#include <string>

#include "tree_class/tree.h"

namespace sylvara {

// Reads the container's links directly, so that a broken link cannot hide behind the
// public interface.
struct TreeAccess {
  /// The first broken invariant of the tree, or "" when every invariant holds.
  template <typename T>
  static std::string violation(const Tree<T>& tree) {
    using Links = typename Tree<T>::Links;
    const Links* head = &tree.head_;
    if (head->parent != head) {
      return "head's parent link is not head";
    }
    if (head->first_child != nullptr || head->last_child != nullptr) {
      return "head has children";
    }
    if (head->next_sibling == head || head->prev_sibling == head) {
      if (head->next_sibling != head || head->prev_sibling != head) {
        return "empty top-level ring is half open";
      }
      return tree.size_ == 0 ? "" : "empty tree with non-zero size";
    }
    const Links* root = head->next_sibling;
    if (head->prev_sibling != root) {
      return "more than one top-level node, or head's ring is broken";
    }
    if (root->prev_sibling != head || root->next_sibling != head) {
      return "root does not close the ring with head";
    }
    if (root->parent != nullptr) {
      return "root has a parent";
    }
    std::size_t count = 0;
    const Links* n = root;
    while (n != nullptr) {
      // Bounds the walk if the links form a cycle. With size_ = 3 it stops at the fifth node; a
      // single surplus node is left to the final comparison.
      if (++count > tree.size_ + 1) {
        return "more nodes reachable than size() says (or a cycle)";
      }
      if ((n->first_child == nullptr) != (n->last_child == nullptr)) {
        return "only one of first and last child is null";
      }
      if (n->first_child != nullptr) {
        if (n->first_child->prev_sibling != nullptr) {
          return "first child has a previous sibling";
        }
        const Links* last = nullptr;
        for (const Links* c = n->first_child; c != nullptr; c = c->next_sibling) {
          if (c->parent != n) {
            return "child does not name its parent";
          }
          // This also ends a loop among siblings, since a child reached a second time would have
          // to name a different predecessor.
          if (c->prev_sibling != last) {
            return "sibling links disagree";
          }
          last = c;
        }
        if (last != n->last_child) {
          return "last child link does not reach the end of the child list";
        }
      }
      // Pre-order step on raw links.
      if (n->first_child != nullptr) {
        n = n->first_child;
        continue;
      }
      // Climbing is sound because each parent link was compared with its parent before the walk
      // went down to the child.
      while (n != root && n->next_sibling == nullptr) {
        n = n->parent;
      }
      // Root's next sibling is head, not null, so without this test the walk would carry on into
      // head.
      n = n == root ? nullptr : n->next_sibling;
    }
    return count == tree.size_ ? "" : "size() differs from the number of nodes";
  }
};

}  // namespace sylvara
