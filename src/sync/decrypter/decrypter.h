// AES-256-CBC decryption of the encrypted properties: Base64 (standard
// alphabet, "=" padding) of the ciphertext of the UTF-8 value padded in the
// PKCS#7 manner. Key and IV come from one text: bytes 0-31 are the key,
// 32-47 the IV, the rest is ignored.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace decrypter {

class Decrypter {
 public:
  Decrypter(const Decrypter&) = default;
  Decrypter& operator=(const Decrypter&) = default;
  ~Decrypter();  // wipes the key material

  // The plaintext bytes. The padding is removed only when its length byte
  // fits the data; the pad bytes are not checked, so a wrong key gives
  // unreadable text rather than an error. Holds no state: safe from any thread.
  platform::Result<std::string> Decrypt(std::string_view encrypted) const;
  platform::Result<std::string> Decrypt_string(std::string_view encrypted) const { return Decrypt(encrypted); }

  // The stored form of `plain` (used by the operator's encryption tool).
  platform::Result<std::string> Encrypt(std::string_view plain) const;

 private:
  friend platform::Result<Decrypter> New_decrypter(std::string_view key_and_iv);
  Decrypter(std::string key, std::string iv) : key(std::move(key)), iv(std::move(iv)) {}
  std::string key;  // 32 bytes
  std::string iv;   // 16 bytes
};

// Error "invalid key_and_iv length" when shorter than 48 bytes.
platform::Result<Decrypter> New_decrypter(std::string_view key_and_iv);

}  // namespace decrypter
