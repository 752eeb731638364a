/*
 * Converts key container ids to and from text, composes the one-line texts of certificates and
 * errors, and creates the shared error values.
 */
#include "domain/records.h"

#include <algorithm>

namespace tarvelo::domain {

Result<KeyContainerID> NewKeyContainerID(std::string_view text) {
  auto colon = text.find(':');
  // "a:b" passes and "a:b:c" fails; for "a:" the later substr starts at the text's end and yields
  // an empty name.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return xerror::New("invalid format of key container ID: " + std::string(text));
  }
  return KeyContainerID{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The temporary string lives until the full expression ends, so the view stays valid during the
// call.
void AppendText(std::string& out, const KeyContainerID& id) { AppendText(out, std::string_view(id.String())); }

std::string Certificate::Subject() const {
  std::string s;
  for (const std::string* part : {&Surname, &Name, &Patronymic}) {
    if (!part->empty()) s += *part + " ";
  }
  if (!Organization.empty()) s = Organization + ", " + s;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  // Drops the space left after the last name part; without the npos check, substr would throw on
  // blank text.
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  if (!Profession.empty()) s += ", " + Profession;
  return s;
}

std::string Error::Text() const {
  if (Message.empty() && !Err) return Code;
  return Code + ": " + (Err ? ErrText(Err) : Message);
}

::tarvelo::Err NewError(std::string code, std::string message, ::tarvelo::Err cause) {
  return std::make_shared<Error>(std::move(code), std::move(message), std::move(cause));
}

// Built during static initialization, so another file's static initializer may still see null
// here.
const ::tarvelo::Err ErrKeyDisconnected = NewError("KEY_DISCONNECTED");
const ::tarvelo::Err ErrSessionClosed = NewError("SESSION_CLOSED");
const ::tarvelo::Err ErrRejected = NewError("REJECTED");

}  // namespace tarvelo::domain
