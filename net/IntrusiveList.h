// IntrusiveList: a doubly linked list whose links live in its elements (an
// IntrusiveLink member named in the list's type), so listing an element
// costs no memory of its own and never fails.  The list neither owns nor
// copies its elements.  It takes no lock: each list is guarded by a lock of
// its owner's, named there (the server's peers and connections, the thread
// manager's active threads).
#pragma once

#include <cstddef>
#include <utility>

namespace pellark {

template <class T>
struct IntrusiveLink {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

template <class T, IntrusiveLink<T> T::*Link>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  void PushBack(T& element) noexcept {
    IntrusiveLink<T>& link = element.*Link;
    link = {tail_, nullptr, true};
    (tail_ != nullptr ? (tail_->*Link).next : head_) = &element;
    tail_ = &element;
    ++size_;
  }
  void PushFront(T& element) noexcept {
    IntrusiveLink<T>& link = element.*Link;
    link = {nullptr, head_, true};
    (head_ != nullptr ? (head_->*Link).prev : tail_) = &element;
    head_ = &element;
    ++size_;
  }
  // Unlinks `element`; false, and nothing done, when it is not listed.
  bool Remove(T& element) noexcept {
    IntrusiveLink<T>& link = element.*Link;
    if (!link.linked) return false;
    (link.prev != nullptr ? (link.prev->*Link).next : head_) = link.next;
    (link.next != nullptr ? (link.next->*Link).prev : tail_) = link.prev;
    link = {};
    --size_;
    return true;
  }

  // Every element leaves the list at once (each is unlisted from here on,
  // so a Remove of it does nothing); the chain of them is handed over for
  // a walk outside the owner's lock, front to back, each element's links
  // cleared as it is taken.
  class Chain {
   public:
    explicit Chain(T* head) noexcept : next_(head) {}
    T* Take() noexcept {
      T* element = next_;
      if (element != nullptr) next_ = std::exchange(element->*Link, {}).next;
      return element;
    }

   private:
    T* next_;
  };
  Chain TakeAll() noexcept {
    for (T* element = head_; element != nullptr; element = (element->*Link).next) {
      (element->*Link).linked = false;
    }
    T* head = head_;
    head_ = tail_ = nullptr;
    size_ = 0;
    return Chain(head);
  }

  static bool Listed(const T& element) noexcept { return (element.*Link).linked; }
  T* Front() const noexcept { return head_; }
  T* Back() const noexcept { return tail_; }
  static T* Next(const T& element) noexcept { return (element.*Link).next; }
  static T* Prev(const T& element) noexcept { return (element.*Link).prev; }
  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return head_ == nullptr; }

  // Front to back; the list must not change during the walk.
  class Iterator {
   public:
    explicit Iterator(T* element) noexcept : element_(element) {}
    T& operator*() const noexcept { return *element_; }
    Iterator& operator++() noexcept {
      element_ = Next(*element_);
      return *this;
    }
    bool operator!=(const Iterator& other) const noexcept { return element_ != other.element_; }

   private:
    T* element_;
  };
  Iterator begin() const noexcept { return Iterator(head_); }
  Iterator end() const noexcept { return Iterator(nullptr); }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace pellark
