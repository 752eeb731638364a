#include "infrastructure/util/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvelo::util {
namespace {

// Known answers: the empty input, the FIPS 180-2 examples ("abc", the 448-bit message, a million
// "a"), and bytes that are not text.
TEST(DigestTest, Sha256KnownAnswers) {
  struct Case {
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.data), c.hex) << "input of " << c.data.size() << " bytes";
  }
}

}  // namespace
}  // namespace tarvelo::util
