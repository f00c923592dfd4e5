#include "sync/decrypter/decrypter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace decrypter {

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> decode_map = [] {
  std::array<uint8_t, 256> m{};
  m.fill(0xff);
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}();

Error corrupt(size_t at) { return Error::New(fmt::format("illegal base64 data at input byte {}", at)); }

bool newline(char c) { return c == '\n' || c == '\r'; }

struct Cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, Cipher_ctx_free>;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs AES-256-CBC over whole blocks, without any padding of OpenSSL's own.
Result<std::string> cbc(bool encrypt, const std::string& key, const std::string& iv, std::string data) {
  Cipher_ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher: out of memory");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1)
    return Fail("cipher: initialisation failed");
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
  if (key_and_iv.size() < 48) return Fail("invalid key_and_iv length");
  return Decrypter(std::string(key_and_iv.substr(0, 32)), std::string(key_and_iv.substr(32, 16)));
}

Result<std::string> Decrypter::Decrypt(std::string_view encrypted) const {
  if (encrypted.empty()) return std::string();
  auto data = Base64_decode(encrypted);
  if (!data) return Fail(data.error());
  if (data->size() % 16 != 0) return Fail("block size cannot be zero");
  if (data->empty()) return std::string();  // only line breaks: nothing to decrypt
  auto plain = cbc(false, key, iv, std::move(*data));
  if (!plain) return plain;
  const auto n = static_cast<unsigned char>(plain->back());
  if (n <= plain->size()) plain->resize(plain->size() - n);
  return plain;
}

Result<std::string> Decrypter::Encrypt(std::string_view plain) const {
  const size_t pad = 16 - plain.size() % 16;
  std::string data(plain);
  data.append(pad, static_cast<char>(pad));
  auto cipher = cbc(true, key, iv, std::move(data));
  if (!cipher) return cipher;
  return Base64_encode(*cipher);
}

Result<std::string> Base64_decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    std::array<uint8_t, 4> q{};
    int j = 0;
    int dlen = 4;
    bool end = false;
    for (; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return Fail(corrupt(si - static_cast<size_t>(j)));  // a short final group without padding
      }
      const char in = src[si++];
      const uint8_t v = decode_map[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        q[j] = v;
        continue;
      }
      if (newline(in)) {
        --j;  // skipped: does not count as a symbol
        continue;
      }
      if (in != '=') return Fail(corrupt(si - 1));
      // Padding: only after two or three symbols of a group.
      if (j < 2) return Fail(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) return Fail(corrupt(src.size()));  // "=" where "==" was due
        if (src[si] != '=') return Fail(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      if (si < src.size()) return Fail(corrupt(si));  // data after the padding
      dlen = j;
      end = true;
      break;
    }
    const uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | uint32_t(q[3]);
    out += static_cast<char>(v >> 16);
    if (dlen > 2) out += static_cast<char>((v >> 8) & 0xff);
    if (dlen > 3) out += static_cast<char>(v & 0xff);
    if (end) return out;
  }
}

std::string Base64_encode(std::string_view bytes_in) {
  std::string out;
  out.reserve((bytes_in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes_in[k])); };
  for (; i + 3 <= bytes_in.size(); i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const size_t rest = bytes_in.size() - i;
  if (rest) {
    const uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace decrypter
