#pragma once
// A handle on a use-counted object whose last release deletes it (a RefCounter): each handle
// holds one use, taken when it is made from a pointer or copied and given back when it is
// destroyed or reset, so a holder can neither forget its release nor release twice. Objects owned
// elsewhere (a connection, which the socket pool deletes) are not held this way.
#include <cstddef>
#include <type_traits>
#include <utility>

#include "foundation/RefCounter.h"

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes a use of the object (null holds nothing).
  explicit Ref(T* object) : object_(object) {
    if (object_) object_->addRef();
  }
  Ref(const Ref& other) : Ref(other.object_) {}
  Ref(Ref&& other) noexcept : object_(other.detach()) {}
  // A handle on a base class shares the use rules of the object.
  template <class U>
  Ref(const Ref<U>& other) : Ref(other.get()) {}
  template <class U>
  Ref(Ref<U>&& other) noexcept : object_(other.detach()) {}
  ~Ref() {
    static_assert(std::is_base_of_v<RefCounter, T>,
                  "Ref holds only objects whose last release deletes them (RefCounter)");
    reset();
  }

  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  // Wraps a use the caller already took (the object's addRef, or a use handed over by a message),
  // without taking another.
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }

  // Gives the use back and holds nothing.
  void reset() {
    T* object = detach();
    if (object) object->release();
  }
  // Hands the use to the caller, who must give it back (or adopt it into another handle).
  [[nodiscard]] T* detach() { return std::exchange(object_, nullptr); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  friend bool operator==(const Ref& a, const Ref& b) { return a.object_ == b.object_; }
  friend bool operator==(const Ref& a, const T* b) { return a.object_ == b; }

 private:
  T* object_ = nullptr;
};

// A new object held by the returned handle (its one use).
template <class T, class... Args>
Ref<T> makeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}
