#pragma once

#include <string>

#include "infrastructure/envelope/envelope.h"

namespace tarvelo::fuzz {

// Whether text is one of the envelope decoder's own error texts.
inline bool EnvelopeDecoderText(const std::string& text) {
  return text.starts_with("unknown message type: ") || text.starts_with("message type url \"") ||
         text.starts_with("mismatched message type: got \"") || text == envelope::kParseErrorText ||
         text.starts_with("envelope of ") || text == "message has more than 16384 fields";
}

}  // namespace tarvelo::fuzz
