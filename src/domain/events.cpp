#include "domain/events.h"

namespace tarvelo::domain {
namespace {

template <class Event>
const KeyContainerID* KeyIfIs(const msgbus::Message& message) {
  if constexpr (requires(const Event& e) { e.KeyID; }) {
    const auto* event = message.As<Event>();
    return event ? &event->KeyID : nullptr;
  } else {
    return nullptr;
  }
}

template <class... Events>
const KeyContainerID* FindKey(const msgbus::Message& message, TypeList<Events...>) {
  const KeyContainerID* key = nullptr;
  (void)((key = KeyIfIs<Events>(message)) || ...);
  return key;
}

}  // namespace

const KeyContainerID* KeyOf(const msgbus::Message& message) { return FindKey(message, AllEvents{}); }

msgbus::Filter KeyFilter(KeyContainerID key) {
  return [key = std::move(key)](const msgbus::Message& message) {
    const KeyContainerID* id = KeyOf(message);
    return id && *id == key;
  };
}

}  // namespace tarvelo::domain
