// The doubly linked list with owner-allocated nodes.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "eci_dlnlst.h"
#include "eci_error.h"

namespace {

// The owner's node: the list's three fields, then the owner's own.
struct OwnNode {
    // Must stay the first member: Alloc hands out the address of link, and Release and Walk cast
    // that address back to OwnNode.
    ecidlnnode_t link;
    int tag;
};

// What the callbacks did during one test. TearDown compares allocs with the length of released, so
// a node leaked by the list fails the test that leaked it.
struct Owner {
    int allocs = 0;
    // One-shot switch: the next Alloc returns null and resets it, without counting an allocation.
    int fail_next = 0;
    std::vector<int> released;  // tags in release order
    ecidlnnode_t **last_ref = nullptr;
};

// The callbacks receive the list but no pointer to the fixture, so they reach the current Owner
// through this global. It has to be set from before the first insert until after the destroy in
// TearDown, which still calls Release.
Owner *g_owner;

// Keeps its own copy of the value in tag, so that Walk can check that the list stored the same
// value in the node's data field.
ecidlnnode_t *Alloc(ecidlnlst_t *, void *data)
{
    if (g_owner->fail_next) {
        g_owner->fail_next = 0;
        return nullptr;
    }
    ++g_owner->allocs;
    auto *n = new OwnNode{};
    n->tag = (int)(intptr_t)data;
    n->link.data = nullptr;  // the list fills it in
    return &n->link;
}

// Gets the address of a reference to the node, not just the node, and sets that reference to null
// after the delete. The tag is recorded first because the node is gone afterwards.
void Release(ecidlnlst_t *, ecidlnnode_t **node)
{
    g_owner->last_ref = node;
    auto *n = reinterpret_cast<OwnNode *>(*node);
    g_owner->released.push_back(n->tag);
    delete n;
    *node = nullptr;
}

void *as_data(int v) { return (void *)(intptr_t)v; }

class DlnlstTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_owner = &owner_;
        eci_error_clear_all();
        list_ = eci_dlnlst_create(Alloc, Release);
        ASSERT_NE(nullptr, list_);
    }
    void TearDown() override
    {
        // DestroyReleasesFromHead leaves list_ null, so after that test this passes null to the
        // destroy.
        eci_dlnlst_destroy(list_);
        EXPECT_EQ(owner_.allocs, (int)owner_.released.size()) << "every node goes back to its owner";
        g_owner = nullptr;
    }

    // Data values head to tail, checking that the backward links, head and
    // tail agree with the forward walk.
    std::vector<int> Walk()
    {
        std::vector<int> out;
        ecidlnnode_t *prev = nullptr;
        for (ecidlnnode_t *n = list_->head; n != nullptr; n = n->next) {
            EXPECT_EQ(prev, n->prev);
            EXPECT_EQ(reinterpret_cast<OwnNode *>(n)->tag, (int)(intptr_t)n->data);
            out.push_back((int)(intptr_t)n->data);
            prev = n;
        }
        // The last node visited must be the tail; for an empty list both are null.
        EXPECT_EQ(prev, list_->tail);
        return out;
    }

    // GoogleTest builds a new fixture for each test, so the counts start from zero.
    Owner owner_;
    ecidlnlst_t *list_ = nullptr;
};

// A script of operations, each naming its anchor by the value it carries.
struct Op {
    char kind;   // T top, L last, B before, A after, R remove
    int anchor;  // value of the anchor node (B, A, R)
    int value;   // value of the new node (T, L, B, A)
};

struct ScriptCase {
    const char *what;
    std::vector<Op> ops;
    std::vector<int> want;
};

const ScriptCase kScripts[] = {
    {"top inserts reverse", {{'T', 0, 1}, {'T', 0, 2}, {'T', 0, 3}}, {3, 2, 1}},
    {"last inserts keep order", {{'L', 0, 1}, {'L', 0, 2}, {'L', 0, 3}}, {1, 2, 3}},
    {"before the head becomes head", {{'L', 0, 1}, {'L', 0, 2}, {'B', 1, 9}}, {9, 1, 2}},
    {"after the tail becomes tail", {{'L', 0, 1}, {'L', 0, 2}, {'A', 2, 9}}, {1, 2, 9}},
    {"inserts in the middle", {{'L', 0, 1}, {'L', 0, 2}, {'A', 1, 5}, {'B', 2, 6}}, {1, 5, 6, 2}},
    {"remove the only node", {{'L', 0, 1}, {'R', 1, 0}}, {}},
    {"remove head", {{'L', 0, 1}, {'L', 0, 2}, {'L', 0, 3}, {'R', 1, 0}}, {2, 3}},
    {"remove tail", {{'L', 0, 1}, {'L', 0, 2}, {'L', 0, 3}, {'R', 3, 0}}, {1, 2}},
    {"remove middle", {{'L', 0, 1}, {'L', 0, 2}, {'L', 0, 3}, {'R', 2, 0}}, {1, 3}},
    {"reuse after emptying", {{'T', 0, 1}, {'R', 1, 0}, {'T', 0, 4}, {'A', 4, 5}}, {4, 5}},
};

// Returns the first node that carries v, or null. Scripts therefore give their nodes distinct
// values, or an anchor would be ambiguous.
ecidlnnode_t *Find(ecidlnlst_t *l, int v)
{
    for (ecidlnnode_t *n = l->head; n != nullptr; n = n->next)
        if ((int)(intptr_t)n->data == v) return n;
    return nullptr;
}

TEST_F(DlnlstTest, Scripts)
{
    for (const ScriptCase &c : kScripts) {
        for (const Op &op : c.ops) {
            ecidlnnode_t *anchor = op.kind == 'T' || op.kind == 'L' ? nullptr : Find(list_, op.anchor);
            ecidlnnode_t *got = nullptr;
            switch (op.kind) {
            case 'T': got = eci_dlnlst_ins_top(list_, as_data(op.value)); break;
            case 'L': got = eci_dlnlst_ins_last(list_, as_data(op.value)); break;
            case 'B': got = eci_dlnlst_ins_bf(list_, anchor, as_data(op.value)); break;
            case 'A': got = eci_dlnlst_ins_af(list_, anchor, as_data(op.value)); break;
            case 'R': {
                ASSERT_NE(nullptr, anchor) << c.what;
                EXPECT_EQ(0, eci_dlnlst_remove(list_, &anchor)) << c.what;
                EXPECT_EQ(nullptr, anchor) << "release got the caller's reference";
                // A removal yields no new node, so it goes on to the next operation and skips the
                // checks on got, which is still null here.
                continue;
            }
            }
            ASSERT_NE(nullptr, got) << c.what;
            EXPECT_EQ(as_data(op.value), got->data);
        }
        EXPECT_EQ(c.want, Walk()) << c.what;
        // Empty the list for the next script through the owner's release.
        while (list_->head != nullptr) {
            // The removal gets the address of a local copy, because Release writes null through
            // the reference it is handed.
            ecidlnnode_t *h = list_->head;
            ASSERT_EQ(0, eci_dlnlst_remove(list_, &h));
        }
        EXPECT_EQ(nullptr, list_->tail);
    }
}

TEST_F(DlnlstTest, FailedAllocationLeavesListUnchanged)
{
    eci_dlnlst_ins_last(list_, as_data(1));
    eci_dlnlst_ins_last(list_, as_data(2));
    // Brings the four inserts to one signature so that a single loop can fail each of them. The
    // first two take no anchor and ignore the node.
    const struct {
        const char *what;
        ecidlnnode_t *(*insert)(ecidlnlst_t *, ecidlnnode_t *);
    } inserts[] = {
        {"top", [](ecidlnlst_t *l, ecidlnnode_t *) { return eci_dlnlst_ins_top(l, as_data(9)); }},
        {"last", [](ecidlnlst_t *l, ecidlnnode_t *) { return eci_dlnlst_ins_last(l, as_data(9)); }},
        {"before", [](ecidlnlst_t *l, ecidlnnode_t *n) { return eci_dlnlst_ins_bf(l, n, as_data(9)); }},
        {"after", [](ecidlnlst_t *l, ecidlnnode_t *n) { return eci_dlnlst_ins_af(l, n, as_data(9)); }},
    };
    for (const auto &ins : inserts) {
        eci_error_clear_all();
        // Has to be set again for every insert, since Alloc clears it when it fails.
        owner_.fail_next = 1;
        EXPECT_EQ(nullptr, ins.insert(list_, list_->head)) << ins.what;
        EXPECT_EQ(10602, eci_error_code()) << ins.what;
        EXPECT_EQ((std::vector<int>{1, 2}), Walk()) << ins.what;
    }
}

TEST_F(DlnlstTest, DestroyReleasesFromHead)
{
    for (int v : {1, 2, 3}) eci_dlnlst_ins_last(list_, as_data(v));
    eci_dlnlst_destroy(list_);
    // The list is already destroyed, so the pointer is cleared to keep TearDown from destroying it
    // a second time.
    list_ = nullptr;
    EXPECT_EQ((std::vector<int>{1, 2, 3}), owner_.released);
}

// Removal is tried with both kinds of missing node: a reference that holds null, and no reference
// at all. The final count shows that none of the refused calls reached Alloc.
TEST_F(DlnlstTest, MissingArgumentsAreErrors)
{
    ecidlnnode_t *none = nullptr;
    EXPECT_EQ(nullptr, eci_dlnlst_ins_top(nullptr, as_data(1)));
    EXPECT_EQ(10601, eci_error_code());
    EXPECT_EQ(nullptr, eci_dlnlst_ins_af(list_, nullptr, as_data(1)));
    EXPECT_EQ(-1, eci_dlnlst_remove(list_, &none));
    EXPECT_EQ(-1, eci_dlnlst_remove(list_, nullptr));
    EXPECT_EQ(nullptr, eci_dlnlst_create(nullptr, Release));
    EXPECT_EQ(0, owner_.allocs);
}

}  // namespace
