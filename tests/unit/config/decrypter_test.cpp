/*
 * Checks decryption and encryption against ciphertexts fixed in advance, so a mistake made the
 * same way in both directions still shows. `make` turns joined key and IV text into a decrypter,
 * which the tests feed with good values, a ciphertext from a different key and malformed Base64;
 * key lengths are tried on the factory directly. The final test covers the Base64 layer alone,
 * since ciphertexts are stored in that form.
 */
#include "sync/decrypter/decrypter.h"

#include "platform/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Key material and ciphertexts made independently with
// `openssl enc -aes-256-cbc -K <hex of key> -iv <hex of iv> -base64 -A`.
const std::string kKey = "Tarnway-test-key-0123456789abcde";
// Sixteen bytes, one AES block. Joined after the 32-byte key it gives the 48 bytes that the
// factory needs.
const std::string kIv = "iv-0123456789abc";
const std::string kUserKey = kKey + kIv;

decrypter::Decrypter make(const std::string& key_and_iv = kUserKey) {
  auto d = decrypter::New_decrypter(key_and_iv);
  EXPECT_TRUE(d.has_value());
  return *d;
}

TEST(Decrypter, DecryptsWhatOpensslEncrypted) {
  // The lengths matter here. The 28-byte connection string is padded to 32 bytes, while a text of
  // exactly 16 bytes gains a whole block of padding and also takes 32. In the two "removes
  // nothing" rows the last byte, 0 or 200, is no possible padding length for 16 bytes of output,
  // so the text comes back whole.
  struct Case {
    const char* name;
    std::string encrypted;
    std::string want;
  } cases[] = {
      {"connection string", "qEtC9vPmxFSw2FpMzXVvfYevlywC69zVRr7/SnENtoO=", "host=db user=etl password=pw"},
      {"empty value is one block of padding", "TbQDLhGrRzdEKS/uBMuR1g==", ""},
      {"exactly one block of text", "a28E806ySmjbCRd6WhO+Dszzpk3T3BZWSwi1F7fO5R4=", "exactly16bytes!!"},
      {"uid", "qrUwwZzDDUKm2iybYjW33lnv62dp8vYQv8fOOggDKUA7rcGrucvjcdZwQbTsRQJJ",
       "d6a3b1c2-1234-4abc-9def-0123456789ab"},
      {"line breaks in the Base64 are skipped", "qEsN7nZfzKOw1TbRmJCl\r\nuBujnozN28bBRz5/GpQYvrM=\n",
       "host=db user=etl password=pw"},
      {"empty text", "", ""},
      {"last byte 0 removes nothing", "lt6ln+Lib9LjcERd6saOWQ==", std::string("abcdefghijklmno\0", 16)},
      {"last byte beyond the length removes nothing", "ZCR/XlGxisdbSizOBPr0bA==", "abcdefghijklmno\xc8"},
      {"only line breaks", "\n", ""},
  };
  auto d = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = d.Decrypt_string(c.encrypted);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Decrypter, KeyMaterialLength) {
  // The limit is a minimum: 47 bytes are refused, 48 and 64 are accepted.
  struct Case {
    std::string key_and_iv;
    bool ok;
  } cases[] = {
      {kUserKey, true},
      {kUserKey.substr(0, 47), false},
      {"", false},
      {kUserKey + "sixteen more byt", true},  // 64 bytes: only the first 48 count
  };
  for (const auto& c : cases) {
    auto d = decrypter::New_decrypter(c.key_and_iv);
    ASSERT_EQ(d.has_value(), c.ok) << c.key_and_iv.size();
    if (!c.ok) {
      EXPECT_EQ(d.error().message(), "invalid key_and_iv length");
      continue;
    }
    auto got = d->Decrypt("qEtC9vPmxFSw2FpMzXVvfYevlywC69zVRr7/SnENtoO=");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "host=db user=etl password=pw");
  }
}

TEST(Decrypter, AnotherKeyGivesUnreadableTextWithoutError) {
  auto other = make("Other-key-0123456789abcdefghijkl" + kIv);
  // Proves that the ciphertext is sound under its own key, so the mismatch below can only come
  // from using a different one.
  ASSERT_EQ(*other.Decrypt("aQLgKLYrqECQfoogHryVFQ=="), "secret");
  auto got = make().Decrypt("aQLgKLYrqECQfoogHryVFQ==");
  // Padding that makes no sense is not reported as an error, so a caller cannot detect a wrong key
  // from the result's state.
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, "secret");
}

TEST(Decrypter, BadInputMessages) {
  // An incomplete group of four is reported at its start, so "QUJDQQ" gives byte 4. Text after
  // finished padding is reported where it begins. The last two rows are valid Base64 but decode to
  // 3 and 33 bytes, which are not multiples of 16.
  struct Case {
    std::string encrypted;
    std::string want;
  } cases[] = {
      {"qEsN7nZf!KOw", "illegal base64 data at input byte 8"},
      {"QUJ", "illegal base64 data at input byte 0"},
      {"QUJDQQ", "illegal base64 data at input byte 4"},
      {"Q===", "illegal base64 data at input byte 1"},
      {"QQ=", "illegal base64 data at input byte 3"},
      {"QQ=x", "illegal base64 data at input byte 2"},
      {"QQ==QQ==", "illegal base64 data at input byte 4"},
      {"qEsN7nZf zKOw", "illegal base64 data at input byte 8"},
      {"QUJD", "block size cannot be zero"},
      {"qEsN7nZfzKOw1TbRmJCluBujnozN28bBRz5/GpQYvrMA", "block size cannot be zero"},
  };
  auto d = make();
  for (const auto& c : cases) {
    auto got = d.Decrypt(c.encrypted);
    ASSERT_FALSE(got.has_value()) << c.encrypted;
    EXPECT_EQ(got.error().message(), c.want) << c.encrypted;
  }
}

TEST(Decrypter, EncryptGivesTheStoredFormAndRoundTrips) {
  auto d = make();
  // Key and IV are fixed, so equal text gives equal ciphertext and the stored form can be compared
  // literally.
  EXPECT_EQ(*d.Encrypt("host=db user=etl password=pw"), "qEtC9vPmxFSw2FpMzXVvfYevlywC69zVRr7/SnENtoO=");
  EXPECT_EQ(*d.Encrypt(""), "TbQDLhGrRzdEKS/uBMuR1g==");
  // Covers 1 byte, a full block, multi-byte UTF-8 and 100 bytes, which pad to 112.
  for (const std::string& v :
       std::vector<std::string>{"x", "exactly16bytes!!", "caf\xc3\xa9 \xe2\x82\xac", std::string(100, 'z')})
    EXPECT_EQ(*d.Decrypt(*d.Encrypt(v)), v);
}

TEST(Base64, EncodesAndDecodesEveryTailLength) {
  // The explicit length 3 keeps the trailing zero byte, which a plain literal would lose.
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(*platform::Base64Decode(c.encoded, {.skip_line_breaks = true}), c.plain);
  }
}

}  // namespace
