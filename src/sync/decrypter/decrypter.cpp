/*
 * Encrypts and decrypts text with AES-256-CBC, carrying the ciphertext as Base64. One secret of at
 * least 48 bytes supplies both the key and the IV, and a Decrypter keeps that pair for its whole
 * life. Both directions go through cbc, which handles whole blocks only, so Encrypt adds the
 * padding itself and Decrypt removes it.
 */
#include "sync/decrypter/decrypter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "platform/base64.h"

namespace decrypter {

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

struct Cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, Cipher_ctx_free>;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs AES-256-CBC over whole blocks, without any padding of OpenSSL's own.
Result<std::string> cbc(bool encrypt, const std::string& key, const std::string& iv, std::string data) {
  Cipher_ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher: out of memory");
  // OpenSSL reads 32 key bytes and 16 IV bytes without being given their lengths, so both strings
  // must be at least that long.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1)
    return Fail("cipher: initialisation failed");
  // With padding off, the final step fails on a partial block, so callers pass multiples of 16
  // bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1)
    return Fail("cipher: operation failed");
  out.resize(static_cast<size_t>(n + tail));
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

}  // namespace

Decrypter::~Decrypter() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
}

Result<Decrypter> New_decrypter(std::string_view key_and_iv) {
  // Checked before the split into 32 and 16 bytes; anything past byte 48 is ignored.
  if (key_and_iv.size() < 48) return Fail("invalid key_and_iv length");
  return Decrypter(std::string(key_and_iv.substr(0, 32)), std::string(key_and_iv.substr(32, 16)));
}

Result<std::string> Decrypter::Decrypt(std::string_view encrypted) const {
  if (encrypted.empty()) return std::string();
  auto data = platform::Base64Decode(encrypted, {.skip_line_breaks = true});
  if (!data) return Fail(data.error());
  if (data->size() % 16 != 0) return Fail("block size cannot be zero");
  if (data->empty()) return std::string();  // only line breaks: nothing to decrypt
  auto plain = cbc(false, key, iv, std::move(*data));
  if (!plain) return plain;
  // The last byte is the padding length: a 16-byte result ending in 11 shrinks to 5. The cast
  // keeps bytes above 127 from turning negative.
  const auto n = static_cast<unsigned char>(plain->back());
  if (n <= plain->size()) plain->resize(plain->size() - n);
  return plain;
}

Result<std::string> Decrypter::Encrypt(std::string_view plain) const {
  // Ranges from 1 to 16: 5 bytes gain 11 bytes of value 11, and 16 bytes gain a whole extra block,
  // so the last byte is a count in either case.
  const size_t pad = 16 - plain.size() % 16;
  std::string data(plain);
  data.append(pad, static_cast<char>(pad));
  auto cipher = cbc(true, key, iv, std::move(data));
  if (!cipher) return cipher;
  return platform::Base64Encode(*cipher);
}

}  // namespace decrypter
