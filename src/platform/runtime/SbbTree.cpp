// Ordered tree over a Boost.Intrusive red-black tree. The callers' compare
// callbacks compare a key with a stored record, so every lookup and insert
// goes through the key-based operations; the tree never compares two nodes.
// No lock: the owner serialises access (SbbTree.h).
#include "platform/SbbTree.h"

#include <boost/intrusive/rbtree.hpp>
#include <new>

namespace bi = boost::intrusive;

struct SbbNode : bi::set_base_hook<bi::link_mode<bi::normal_link>> {
  void* pData = nullptr;
  SbbTree* pTree = nullptr;  // for SbbNode_Next, which gets only the node
};

namespace {

// Nodes are placed and found by key only; the container's node ordering is
// consulted solely by Boost's debug check of an insertion point that the key
// search has already chosen, so it answers "not less" and passes that check.
struct NoNodeOrder {
  bool operator()(const SbbNode&, const SbbNode&) const { return false; }
};

struct KeyRef {
  const void* pKey;
};

// Strict-weak "less" between a key and a node, both ways round, from the
// callers' three-way compare.
struct KeyOrder {
  SbbCompareFn cmp;
  bool operator()(const KeyRef& k, const SbbNode& n) const { return cmp(k.pKey, n.pData) < 0; }
  bool operator()(const SbbNode& n, const KeyRef& k) const { return cmp(k.pKey, n.pData) > 0; }
};

using Tree = bi::rbtree<SbbNode, bi::compare<NoNodeOrder>, bi::constant_time_size<true>>;

}  // namespace

struct SbbTree {
  Tree tree;
};

SbbTree* SbbTree_New(void) { return new (std::nothrow) SbbTree; }

int SbbTree_Insert(SbbTree* pt, void* pData, SbbCompareFn cmp, const void* pKey) {
  Tree::insert_commit_data commit;
  auto [it, bFree] = pt->tree.insert_unique_check(KeyRef{pKey}, KeyOrder{cmp}, commit);
  if (!bFree) return -1;
  auto* pn = new (std::nothrow) SbbNode;
  if (!pn) return -1;
  pn->pData = pData;
  pn->pTree = pt;
  pt->tree.insert_unique_commit(*pn, commit);
  return 0;
}

SbbNode* SbbTree_Search(SbbTree* pt, SbbCompareFn cmp, const void* pKey) {
  auto it = pt->tree.find(KeyRef{pKey}, KeyOrder{cmp});
  return it == pt->tree.end() ? nullptr : &*it;
}

void* SbbTree_Remove(SbbTree* pt, SbbCompareFn cmp, const void* pKey) {
  auto it = pt->tree.find(KeyRef{pKey}, KeyOrder{cmp});
  if (it == pt->tree.end()) return nullptr;
  SbbNode* pn = &*it;
  pt->tree.erase(it);
  void* pData = pn->pData;
  delete pn;
  return pData;
}

SbbNode* SbbTree_First(SbbTree* pt) { return pt->tree.empty() ? nullptr : &*pt->tree.begin(); }

SbbNode* SbbNode_Next(SbbNode* pn) {
  Tree& tree = pn->pTree->tree;
  auto it = tree.iterator_to(*pn);
  ++it;
  return it == tree.end() ? nullptr : &*it;
}

void* SbbNode_GetData(SbbNode* pn) { return pn->pData; }

int SbbTree_Count(SbbTree* pt) { return static_cast<int>(pt->tree.size()); }

void SbbTree_Delete(SbbTree* pt, SbbDeleteFn fn, void* cx) {
  if (!pt) return;
  pt->tree.clear_and_dispose([fn, cx](SbbNode* pn) {
    if (fn) fn(cx, pn->pData);
    delete pn;
  });
  delete pt;
}
