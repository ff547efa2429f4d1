#pragma once
// An intrusive list kept in the order its nodes joined: oldest first. A node
// is any type with `older`, `younger` and `linked` members of its own; the
// list owns nothing and allocates nothing, so joining and leaving cost a few
// pointer writes. Used by one thread at a time.

#include <cstddef>

namespace platform {

template <class Node>
class AgeList {
public:
    AgeList() = default;
    AgeList(const AgeList&) = delete;
    AgeList& operator=(const AgeList&) = delete;

    // `node` joins as the youngest; one already in the list moves there.
    void join(Node& node) {
        if (node.linked) leave(node);
        node.older = youngest_;
        node.younger = nullptr;
        (youngest_ != nullptr ? youngest_->younger : oldest_) = &node;
        youngest_ = &node;
        node.linked = true;
        ++size_;
    }
    // Nothing happens for a node that is not in the list.
    void leave(Node& node) {
        if (!node.linked) return;
        (node.older != nullptr ? node.older->younger : oldest_) = node.younger;
        (node.younger != nullptr ? node.younger->older : youngest_) = node.older;
        node.older = node.younger = nullptr;
        node.linked = false;
        --size_;
    }

    Node* oldest() const { return oldest_; }
    std::size_t size() const { return size_; }

private:
    Node* oldest_ = nullptr;
    Node* youngest_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
