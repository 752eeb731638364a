#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace tarvelo::msgbus {

// A message type names itself and renders its field values for the delivery log line.
template <class T>
concept MessageType = requires(const T& value) {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  { MessageText(value) } -> std::convertible_to<std::string>;
};

// A shared, immutable message of any message type: publishers make a record, publish it and
// never change it; every receiver reads the same record.
class Message {
 public:
  Message() = default;
  template <MessageType T>
  Message(std::shared_ptr<const T> record)  // NOLINT: implicit by design
      : ptr_(std::move(record)), vtable_(&kVtable<T>) {}
  template <MessageType T>
  Message(std::shared_ptr<T> record)  // NOLINT: implicit by design
      : Message(std::shared_ptr<const T>(std::move(record))) {}

  explicit operator bool() const { return ptr_ != nullptr; }

  // The record when the message is exactly of type T, else null.
  template <class T>
  const T* As() const {
    return ptr_ && *vtable_->type == typeid(T) ? static_cast<const T*>(ptr_.get()) : nullptr;
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }

  std::type_index Type() const { return ptr_ ? std::type_index(*vtable_->type) : std::type_index(typeid(void)); }
  std::string_view TypeName() const { return ptr_ ? vtable_->name : std::string_view("nil"); }
  // The field values; secrets are masked.
  std::string Text() const { return ptr_ ? vtable_->text(ptr_.get()) : std::string("nil"); }

 private:
  struct Vtable {
    const std::type_info* type;
    std::string_view name;
    std::string (*text)(const void*);
  };
  template <class T>
  static constexpr Vtable kVtable{&typeid(T), T::kTypeName,
                                  [](const void* p) -> std::string { return MessageText(*static_cast<const T*>(p)); }};

  std::shared_ptr<const void> ptr_;
  const Vtable* vtable_ = nullptr;
};

}  // namespace tarvelo::msgbus
