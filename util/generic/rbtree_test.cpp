/*
 * Tests the intrusive red-black tree against a std::multimap model. Items carry their own links
 * and are ordered by Key, and Id tells apart items that share a key. CheckSubtree recursively
 * verifies parent links, that no red node has a red child, equal black heights and each node's
 * Children_ count. CheckTree adds the size, root colour, empty-header and in-order checks against
 * the model. The random test mixes Insert with both Erase and UnLink and then drains the tree by
 * unlinking its first item, while the other tests move items between trees, Detach a tree and
 * destroy an item that is still in a tree.
 */
#include "util/generic/rbtree.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {
    struct TItem;

    struct TItemCompare {
        static bool Compare(const TItem& a, const TItem& b);
    };

    struct TItem: public TRbTreeItem<TItem, TItemCompare> {
        int Key = 0;
        int Id = 0;
    };

    // Orders by Key alone, so items with equal keys compare equal and their relative order comes
    // from insertion order, which the model has to follow.
    bool TItemCompare::Compare(const TItem& a, const TItem& b) {
        return a.Key < b.Key;
    }

    using TTree = TRbTree<TItem, TItemCompare>;

    // Checks links, colours, subtree sizes and black heights; returns the black height.
    int CheckSubtree(const TRbTreeNodeBase* node, const TRbTreeNodeBase* parent, size_t* count) {
        // A null child counts as one black leaf, so a black node with two null children returns 2
        // and a red one returns 1.
        if (!node) {
            *count = 0;
            return 1;
        }
        EXPECT_EQ(node->Parent_, parent);
        if (node->Colour_ == TRbTreeNodeBase::Red) {
            EXPECT_TRUE(!node->Left_ || node->Left_->Colour_ == TRbTreeNodeBase::Black);
            EXPECT_TRUE(!node->Right_ || node->Right_->Colour_ == TRbTreeNodeBase::Black);
        }
        size_t left = 0;
        size_t right = 0;
        const int lh = CheckSubtree(node->Left_, node, &left);
        const int rh = CheckSubtree(node->Right_, node, &right);
        EXPECT_EQ(lh, rh);
        // Children_ holds the size of the subtree rooted at this node, itself included, so a node
        // with no children must hold 1.
        EXPECT_EQ(node->Children_, left + right + 1);
        *count = left + right + 1;
        return lh + (node->Colour_ == TRbTreeNodeBase::Black ? 1 : 0);
    }

    void CheckTree(TTree& tree, const std::multimap<int, int>& model) {
        size_t count = 0;
        // The root's parent link points at the header node, which is why the header is passed as
        // the root's expected parent.
        CheckSubtree(tree.Root(), tree.Header(), &count);
        ASSERT_EQ(count, model.size());
        ASSERT_EQ(tree.Size(), model.size());
        if (tree.Root()) {
            EXPECT_EQ(tree.Root()->Colour_, TRbTreeNodeBase::Black);
        } else {
            // An empty tree keeps both of the header's end links pointing back at the header
            // itself.
            EXPECT_EQ(tree.Header()->Left_, tree.Header());
            EXPECT_EQ(tree.Header()->Right_, tree.Header());
        }
        auto it = model.begin();
        const TItem* last = nullptr;
        for (TItem* item = tree.First(); item; item = tree.Next(item), ++it) {
            ASSERT_NE(it, model.end());
            ASSERT_EQ(item->Key, it->first);
            ASSERT_EQ(item->Id, it->second);
            last = item;
        }
        EXPECT_EQ(it, model.end());
        // Header's Right_ must be the rightmost item, which is the last one reached by Next.
        if (last) {
            EXPECT_EQ(tree.Header()->Right_, static_cast<const TRbTreeNodeBase*>(last));
        }
    }
}  // namespace

TEST(RbTree, MatchesAMultimapUnderRandomInsertsAndErases) {
    std::mt19937 rng(77);
    constexpr int Items = 2000;
    std::vector<std::unique_ptr<TItem>> items;
    for (int i = 0; i < Items; ++i) {
        items.push_back(std::make_unique<TItem>());
        items.back()->Id = i;
    }
    TTree tree;
    std::multimap<int, int> model;
    // Removes only the entry with this item's Id, because several entries can share a key; finding
    // none fails the test.
    auto modelErase = [&](const TItem& item) {
        auto [from, to] = model.equal_range(item.Key);
        for (auto it = from; it != to; ++it) {
            if (it->second == item.Id) {
                model.erase(it);
                return;
            }
        }
        FAIL() << "not in the model";
    };
    for (int step = 0; step < 40000; ++step) {
        TItem& item = *items[rng() % Items];
        // A randomly picked item toggles: it is removed if it is in the tree, or given a fresh key
        // and inserted if it is not.
        if (item.IsInTree()) {
            modelErase(item);
            // Half of the removals go through the tree and half through the item itself, so both
            // paths are checked against the same invariants.
            if (rng() % 2) {
                tree.Erase(&item);
            } else {
                item.UnLink();
            }
            EXPECT_FALSE(item.IsInTree());
            // A removed item is reset to a single-node subtree.
            EXPECT_EQ(item.Children_, 1u);
        } else {
            item.Key = rng() % 300;  // many equal keys
            tree.Insert(&item);
            model.emplace(item.Key, item.Id);  // equal keys go last, as in the tree
        }
        // A full check walks the whole tree, so it runs only every 997 steps, starting after the
        // first insert at step 0.
        if (step % 997 == 0) {
            CheckTree(tree, model);
        }
    }
    CheckTree(tree, model);
    // Erasing the leftmost each time walks the items in order.
    while (TItem* first = tree.First()) {
        ASSERT_EQ(first->Key, model.begin()->first);
        ASSERT_EQ(first->Id, model.begin()->second);
        model.erase(model.begin());
        first->UnLink();
        EXPECT_EQ(tree.First(), model.empty() ? nullptr : tree.First());
    }
    CheckTree(tree, model);
}

TEST(RbTree, ErasedItemsGoIntoAnotherTreeAndDetachFreesAll) {
    TTree a;
    TTree b;
    TItem items[64];
    for (int i = 0; i < 64; ++i) {
        // Keys fall from 63 to 0 as the index rises, so inserting in index order always adds a new
        // smallest key.
        items[i].Key = 63 - i;
        items[i].Id = i;
        a.Insert(&items[i]);
    }
    // Even indices carry odd keys, so b ends up with keys 1 to 63 and a keeps keys 0 to 62, which
    // is what the First checks below expect.
    for (int i = 0; i < 64; i += 2) {
        items[i].UnLink();
        b.Insert(&items[i]);
        EXPECT_EQ(items[i].Tree(), &b);
    }
    EXPECT_EQ(a.Size(), 32u);
    EXPECT_EQ(b.Size(), 32u);
    EXPECT_EQ(a.First()->Key, 0);
    EXPECT_EQ(b.First()->Key, 1);
    // Detach empties a in one step, and its remaining items are left unlinked, with a null parent
    // and coloured black, as checked below.
    a.Detach();
    EXPECT_TRUE(a.Empty());
    EXPECT_EQ(a.First(), nullptr);
    for (int i = 1; i < 64; i += 2) {
        EXPECT_FALSE(items[i].IsInTree());
        EXPECT_EQ(items[i].Parent_, nullptr);
        EXPECT_EQ(items[i].Colour_, TRbTreeNodeBase::Black);
    }
    // The only node erased: an empty tree whose ends point at the header.
    TTree one;
    TItem single;
    one.Insert(&single);
    EXPECT_EQ(one.Size(), 1u);
    single.UnLink();
    EXPECT_TRUE(one.Empty());
    EXPECT_EQ(one.Header()->Left_, one.Header());
    EXPECT_EQ(one.Header()->Right_, one.Header());
}

TEST(RbTree, DestroyedItemLeavesItsTree) {
    TTree tree;
    TItem kept;
    kept.Key = 1;
    tree.Insert(&kept);
    {
        // An item destroyed while it is still in a tree takes itself out, so the tree is left with
        // only kept.
        TItem temporary;
        temporary.Key = 0;
        tree.Insert(&temporary);
        EXPECT_EQ(tree.First(), &temporary);
    }
    EXPECT_EQ(tree.First(), &kept);
    EXPECT_EQ(tree.Size(), 1u);
}
