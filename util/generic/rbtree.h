/*
 * An intrusive red-black tree in which each node also stores the size of its subtree. The tree
 * holds a sentinel header whose Parent_ is the root, Left_ the smallest node and Right_ the
 * largest, and the root's Parent_ points back at the header. Insert walks down from the root,
 * counts itself into each node it passes, attaches a red leaf and rebalances with rotations that
 * carry the counts along. Removal goes through the item: UnLink calls EraseNode, which runs
 * RbTreeErase and returns the node to its free state.
 */
#pragma once

// TRbTree: an intrusive red-black tree. Items embed their node, the tree
// allocates nothing, and an item unlinks itself in logarithmic time. Every node
// also keeps the size of its subtree.
//
//   struct TTimer: TRbTreeItem<TTimer, TTimerCompare> { ui64 Deadline; };
//   struct TTimerCompare {
//       static bool Compare(const TTimer& a, const TTimer& b) { return a.Deadline < b.Deadline; }
//   };
//   TRbTree<TTimer, TTimerCompare> timers;
//   timers.Insert(&timer);
//   TTimer* first = timers.First();
//   timer.UnLink();

#include <cstddef>

struct TRbTreeNodeBase {
    bool Colour_ = true;  // true black, false red
    TRbTreeNodeBase* Parent_ = nullptr;
    TRbTreeNodeBase* Left_ = nullptr;
    TRbTreeNodeBase* Right_ = nullptr;
    size_t Children_ = 1;  // nodes of the subtree rooted here, itself included

    static constexpr bool Black = true;
    static constexpr bool Red = false;

    // The free state: black, no links, a subtree of one.
    void ReInitNode() noexcept {
        Colour_ = Black;
        Parent_ = Left_ = Right_ = nullptr;
        Children_ = 1;
    }
};

namespace NRbTreePrivate {
    // A missing child counts as zero, so sizes add up without null checks.
    inline size_t Count(const TRbTreeNodeBase* node) noexcept {
        return node ? node->Children_ : 0;
    }

    inline TRbTreeNodeBase* Minimum(TRbTreeNodeBase* node) noexcept {
        while (node->Left_) {
            node = node->Left_;
        }
        return node;
    }

    inline TRbTreeNodeBase* Maximum(TRbTreeNodeBase* node) noexcept {
        while (node->Right_) {
            node = node->Right_;
        }
        return node;
    }

    // The node moving up takes the subtree size of the one it replaces.
    inline void RotateLeft(TRbTreeNodeBase* x, TRbTreeNodeBase*& root) noexcept {
        // Requires x to have a right child y, which moves up into x's place.
        TRbTreeNodeBase* y = x->Right_;
        x->Right_ = y->Left_;
        if (y->Left_) {
            y->Left_->Parent_ = x;
        }
        y->Parent_ = x->Parent_;
        // The root is found by identity because its Parent_ is the header, whose Left_ and Right_
        // hold the extremes rather than children and must not be rewritten here.
        if (x == root) {
            root = y;
        } else if (x == x->Parent_->Left_) {
            x->Parent_->Left_ = y;
        } else {
            x->Parent_->Right_ = y;
        }
        y->Left_ = x;
        x->Parent_ = y;
        // The rotated subtree holds the same nodes, so y takes x's total and x is recounted. For
        // example, if x has a left subtree of 3 and y has subtrees of 2 and 4, x totals 11;
        // afterwards y is 11 and x is 3 + 2 + 1 = 6.
        y->Children_ = x->Children_;
        x->Children_ = Count(x->Left_) + Count(x->Right_) + 1;
    }

    inline void RotateRight(TRbTreeNodeBase* x, TRbTreeNodeBase*& root) noexcept {
        TRbTreeNodeBase* y = x->Left_;
        x->Left_ = y->Right_;
        if (y->Right_) {
            y->Right_->Parent_ = x;
        }
        y->Parent_ = x->Parent_;
        if (x == root) {
            root = y;
        } else if (x == x->Parent_->Right_) {
            x->Parent_->Right_ = y;
        } else {
            x->Parent_->Left_ = y;
        }
        y->Right_ = x;
        x->Parent_ = y;
        y->Children_ = x->Children_;
        x->Children_ = Count(x->Left_) + Count(x->Right_) + 1;
    }

    // Restores the colouring after `x` was attached as a red leaf.
    inline void RebalanceAfterInsert(TRbTreeNodeBase* x, TRbTreeNodeBase*& root) noexcept {
        using N = TRbTreeNodeBase;
        // A red leaf changes no black height, so only a red node under a red parent can break the
        // rules.
        x->Colour_ = N::Red;
        // A red parent is never the root, which stays black, so grand exists here.
        while (x != root && x->Parent_->Colour_ == N::Red) {
            N* parent = x->Parent_;
            N* grand = parent->Parent_;
            if (parent == grand->Left_) {
                N* uncle = grand->Right_;
                // With a red uncle, recolouring moves the red-red conflict two levels up without
                // rotating.
                if (uncle && uncle->Colour_ == N::Red) {
                    parent->Colour_ = N::Black;
                    uncle->Colour_ = N::Black;
                    grand->Colour_ = N::Red;
                    x = grand;
                    continue;
                }
                // An inner child is first rotated to the outer side, so that one rotation at grand
                // finishes.
                if (x == parent->Right_) {
                    x = parent;
                    RotateLeft(x, root);
                    parent = x->Parent_;
                }
                parent->Colour_ = N::Black;
                grand->Colour_ = N::Red;
                RotateRight(grand, root);
                break;
            } else {
                N* uncle = grand->Left_;
                if (uncle && uncle->Colour_ == N::Red) {
                    parent->Colour_ = N::Black;
                    uncle->Colour_ = N::Black;
                    grand->Colour_ = N::Red;
                    x = grand;
                    continue;
                }
                if (x == parent->Left_) {
                    x = parent;
                    RotateRight(x, root);
                    parent = x->Parent_;
                }
                parent->Colour_ = N::Black;
                grand->Colour_ = N::Red;
                RotateLeft(grand, root);
                break;
            }
        }
        // Recolouring may have turned the root red, and making it black is always allowed.
        root->Colour_ = N::Black;
    }
}  // namespace NRbTreePrivate

namespace NAsio {
    // Unlinks `z` from the tree whose root, leftmost and rightmost slots are
    // given, rebalancing. The caller then resets the node to the free state.
    inline void RbTreeErase(TRbTreeNodeBase* z, TRbTreeNodeBase*& root, TRbTreeNodeBase*& leftmost,
                            TRbTreeNodeBase*& rightmost) noexcept {
        using N = TRbTreeNodeBase;
        using namespace NRbTreePrivate;

        // y: the position spliced out; x: the child that takes its place.
        N* y = z;
        // A node with two children cannot be spliced out directly. Its in-order successor y, which
        // has no left child, is removed instead and takes z's place.
        N* x = nullptr;
        N* xParent = nullptr;
        if (!y->Left_) {
            x = y->Right_;
        } else if (!y->Right_) {
            x = y->Left_;
        } else {
            y = Minimum(y->Right_);
            x = y->Right_;
        }

        // Every ancestor of y's position loses one node. When y is z's successor, z is among them,
        // and y later inherits that reduced count.
        if (y != root) {
            for (N* p = y->Parent_;; p = p->Parent_) {
                --p->Children_;
                if (p == root) {
                    break;
                }
            }
        }

        if (y != z) {
            // The successor takes z's place, colour, links and subtree size.
            z->Left_->Parent_ = y;
            y->Left_ = z->Left_;
            // y lies below z's right child, so y's right child x moves up into y's old slot.
            if (y != z->Right_) {
                xParent = y->Parent_;
                if (x) {
                    x->Parent_ = y->Parent_;
                }
                y->Parent_->Left_ = x;
                y->Right_ = z->Right_;
                z->Right_->Parent_ = y;
            } else {
                xParent = y;
            }
            if (root == z) {
                root = y;
            } else if (z->Parent_->Left_ == z) {
                z->Parent_->Left_ = y;
            } else {
                z->Parent_->Right_ = y;
            }
            y->Parent_ = z->Parent_;
            // The colours swap so that z, already out of the tree, reports the colour of the
            // position actually removed, which the fix-up below tests.
            const bool colour = y->Colour_;
            y->Colour_ = z->Colour_;
            z->Colour_ = colour;
            y->Children_ = z->Children_;
        } else {
            xParent = y->Parent_;
            if (x) {
                x->Parent_ = y->Parent_;
            }
            if (root == z) {
                root = x;
            } else if (z->Parent_->Left_ == z) {
                z->Parent_->Left_ = x;
            } else {
                z->Parent_->Right_ = x;
            }
            // Only this branch can remove an extreme, since a node with two children is neither.
            // Removing the last node sets both extremes to z->Parent_, the header, as in an empty
            // tree.
            if (leftmost == z) {
                leftmost = z->Right_ ? Minimum(x) : z->Parent_;
            }
            if (rightmost == z) {
                rightmost = z->Left_ ? Maximum(x) : z->Parent_;
            }
        }

        // z now carries the colour of the position that was spliced out.
        if (z->Colour_ == N::Red) {
            return;
        }
        // x carries an extra black. It may be null, which is why xParent is tracked separately.
        while (x != root && (!x || x->Colour_ == N::Black)) {
            if (x == xParent->Left_) {
                N* w = xParent->Right_;
                // A red sibling is rotated up, so that x gets a black sibling.
                if (w->Colour_ == N::Red) {
                    w->Colour_ = N::Black;
                    xParent->Colour_ = N::Red;
                    RotateLeft(xParent, root);
                    w = xParent->Right_;
                }
                // When both nephews are black, the sibling turns red and the extra black moves up
                // to the parent.
                if ((!w->Left_ || w->Left_->Colour_ == N::Black) && (!w->Right_ || w->Right_->Colour_ == N::Black)) {
                    w->Colour_ = N::Red;
                    x = xParent;
                    xParent = xParent->Parent_;
                } else {
                    // The sibling is rotated to make the far nephew red, so the final rotation can
                    // finish.
                    if (!w->Right_ || w->Right_->Colour_ == N::Black) {
                        w->Left_->Colour_ = N::Black;
                        w->Colour_ = N::Red;
                        RotateRight(w, root);
                        w = xParent->Right_;
                    }
                    w->Colour_ = xParent->Colour_;
                    xParent->Colour_ = N::Black;
                    if (w->Right_) {
                        w->Right_->Colour_ = N::Black;
                    }
                    RotateLeft(xParent, root);
                    break;
                }
            } else {
                N* w = xParent->Left_;
                if (w->Colour_ == N::Red) {
                    w->Colour_ = N::Black;
                    xParent->Colour_ = N::Red;
                    RotateRight(xParent, root);
                    w = xParent->Left_;
                }
                if ((!w->Right_ || w->Right_->Colour_ == N::Black) && (!w->Left_ || w->Left_->Colour_ == N::Black)) {
                    w->Colour_ = N::Red;
                    x = xParent;
                    xParent = xParent->Parent_;
                } else {
                    if (!w->Left_ || w->Left_->Colour_ == N::Black) {
                        w->Right_->Colour_ = N::Black;
                        w->Colour_ = N::Red;
                        RotateLeft(w, root);
                        w = xParent->Left_;
                    }
                    w->Colour_ = xParent->Colour_;
                    xParent->Colour_ = N::Black;
                    if (w->Left_) {
                        w->Left_->Colour_ = N::Black;
                    }
                    RotateRight(xParent, root);
                    break;
                }
            }
        }
        // A red x, or the root, absorbs the extra black.
        if (x) {
            x->Colour_ = N::Black;
        }
    }
}  // namespace NAsio

template <class T, class TCompare>
class TRbTree;

// Base of an item that can sit in one TRbTree<T, TCompare> at a time. A
// destroyed item leaves its tree.
template <class T, class TCompare>
class TRbTreeItem: public TRbTreeNodeBase {
public:
    TRbTreeItem() noexcept = default;
    TRbTreeItem(const TRbTreeItem&) = delete;
    TRbTreeItem& operator=(const TRbTreeItem&) = delete;

    // Unlinking on destruction keeps the tree from pointing at a dead item.
    ~TRbTreeItem() { UnLink(); }

    // Leaves the tree, if in one, and returns to the free state.
    void UnLink() noexcept {
        // Tree_ is null for a free item, so a second UnLink does nothing.
        if (Tree_) {
            Tree_->EraseNode(this);
        }
    }

    bool IsInTree() const noexcept { return Tree_ != nullptr; }
    TRbTree<T, TCompare>* Tree() const noexcept { return Tree_; }

private:
    friend class TRbTree<T, TCompare>;

    TRbTree<T, TCompare>* Tree_ = nullptr;
};

template <class T, class TCompare>
class TRbTree {
public:
    using TItem = TRbTreeItem<T, TCompare>;

    TRbTree() noexcept { Reset(); }
    TRbTree(const TRbTree&) = delete;
    TRbTree& operator=(const TRbTree&) = delete;
    // Items still in the tree are set free, not destroyed.
    ~TRbTree() { Detach(); }

    bool Empty() const noexcept { return Header_.Parent_ == nullptr; }
    // The root's subtree count is the size, read in constant time.
    size_t Size() const noexcept { return NRbTreePrivate::Count(Header_.Parent_); }

    // The smallest item, or null.
    T* First() noexcept { return Empty() ? nullptr : ToItem(Header_.Left_); }
    // The item after `item` in order, or null after the last.
    T* Next(T* item) noexcept {
        TRbTreeNodeBase* node = static_cast<TItem*>(item);
        // The largest item is checked first, because climbing from it would run into the header.
        if (node == Header_.Right_) {
            return nullptr;
        }
        if (node->Right_) {
            return ToItem(NRbTreePrivate::Minimum(node->Right_));
        }
        TRbTreeNodeBase* parent = node->Parent_;
        // Climb until arriving from a left child; that parent is the next item. From any item but
        // the largest, this stops before the header.
        while (node == parent->Right_) {
            node = parent;
            parent = parent->Parent_;
        }
        return ToItem(parent);
    }

    // Inserts a free item; equal items go after those already present.
    void Insert(T* item) noexcept {
        // The item must be free, because its links and Tree_ are overwritten without unlinking.
        TItem* node = item;
        node->Tree_ = this;
        if (Empty()) {
            // The first node hangs under the header and is root, smallest and largest at once.
            node->Parent_ = &Header_;
            node->Left_ = node->Right_ = nullptr;
            node->Children_ = 1;
            Header_.Parent_ = Header_.Left_ = Header_.Right_ = node;
            node->Colour_ = TRbTreeNodeBase::Black;
            return;
        }
        TRbTreeNodeBase* parent = Header_.Parent_;
        bool left = false;
        for (;;) {
            // The new node lands below every node on this path, so each one counts it before the
            // descent goes on.
            ++parent->Children_;
            // Compare is false for equal items, which sends them right, after their equals.
            left = TCompare::Compare(*item, *ToItem(parent));
            TRbTreeNodeBase* next = left ? parent->Left_ : parent->Right_;
            if (!next) {
                break;
            }
            parent = next;
        }
        node->Parent_ = parent;
        node->Left_ = node->Right_ = nullptr;
        node->Children_ = 1;
        if (left) {
            parent->Left_ = node;
            // Only a left child of the current smallest node can become the new smallest, and
            // likewise on the right.
            if (parent == Header_.Left_) {
                Header_.Left_ = node;
            }
        } else {
            parent->Right_ = node;
            if (parent == Header_.Right_) {
                Header_.Right_ = node;
            }
        }
        // The root slot is passed by reference, so rotations can replace the root.
        NRbTreePrivate::RebalanceAfterInsert(node, Header_.Parent_);
    }

    void Erase(T* item) noexcept { static_cast<TItem*>(item)->UnLink(); }

    // Sets every item free without rebalancing; the tree is empty afterwards.
    void Detach() noexcept {
        FreeSubtree(Header_.Parent_);
        Reset();
    }

    // For checks: the root node and the header.
    const TRbTreeNodeBase* Root() const noexcept { return Header_.Parent_; }
    const TRbTreeNodeBase* Header() const noexcept { return &Header_; }

private:
    friend class TRbTreeItem<T, TCompare>;

    // Two downcasts: from the node base to TRbTreeItem, then to T.
    static T* ToItem(TRbTreeNodeBase* node) noexcept { return static_cast<T*>(static_cast<TItem*>(node)); }

    void Reset() noexcept {
        // The empty state: no root, both extremes pointing at the header itself, and a count of
        // zero.
        Header_.Colour_ = TRbTreeNodeBase::Red;
        Header_.Parent_ = nullptr;
        Header_.Left_ = Header_.Right_ = &Header_;
        Header_.Children_ = 0;
    }

    void EraseNode(TItem* item) noexcept {
        NAsio::RbTreeErase(item, Header_.Parent_, Header_.Left_, Header_.Right_);
        // Keeps the root's Parent_ at the header, as Insert sets it for the first node.
        if (Header_.Parent_) {
            Header_.Parent_->Parent_ = &Header_;
        }
        // RbTreeErase leaves z's links stale, so the reset makes the item free and ready to insert
        // again.
        item->ReInitNode();
        item->Tree_ = nullptr;
    }

    // Recursion goes only right and the loop follows the left, so recursion depth stays within the
    // tree height. Left_ is read before ReInitNode clears it.
    static void FreeSubtree(TRbTreeNodeBase* node) noexcept {
        while (node) {
            FreeSubtree(node->Right_);
            TRbTreeNodeBase* left = node->Left_;
            static_cast<TItem*>(node)->ReInitNode();
            static_cast<TItem*>(node)->Tree_ = nullptr;
            node = left;
        }
    }

    TRbTreeNodeBase Header_;
};
