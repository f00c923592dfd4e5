/*
 * Rewrites one JSON page into a compact, cleaned and key-sorted copy in a single forward pass.
 * Cleaner reads at i_ and appends to out_; object, list and value_in_list call one another along
 * the nesting, and each object is reordered within out_ once its closing brace is read, so inner
 * objects are finished before outer ones. A failure is stored in err_ and false is returned
 * through each level up to Run. The key and member stacks and the scratch buffers are shared by
 * all levels.
 */
#include "sync/fetcher/clean.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace fetcher {

using platform::Error;

namespace {

// Bounds the recursion of object and list, and with it the stack. The top object has depth 0, so
// depth 128 is accepted and 129 fails.
constexpr int max_depth = 128;

// Callers take a negative result to mean that the byte is not a hex digit.
int hex_digit(unsigned char c) { return platform::HexDigitValue(char(c)); }

// Length of the valid UTF-8 sequence at s[i] (s[i] >= 0x80), or 0.
size_t utf8_seq(const unsigned char* s, size_t i, size_t n) {
  return platform::Utf8SequenceLength(std::string_view(reinterpret_cast<const char*>(s), n), i);
}

bool valid_utf8(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    size_t k = utf8_seq(s, i, n);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

// The code of an "_xHHHH_" at s[i], or -1.
int xml_code_at(const unsigned char* s, size_t i, size_t n) {
  // The length test comes first, so the reads after it stay inside the span. "_x0020_" takes seven
  // bytes and gives 32.
  if (i + 7 > n || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; k++) {
    int d = hex_digit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Each code is treated alone: a surrogate pair written as two codes becomes two U+FFFD, not one
// character.
void put_xml_code(std::string& out, int code) {
  if (code == 0) return;
  if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
  platform::AppendUtf8(out, uint32_t(code));
}

// What a raw string span holds besides plain printable ASCII.
enum : unsigned { HAS_BACKSLASH = 1, HAS_HIGH = 2, HAS_UNDERSCORE = 4 };

// Keeps a pointer into the body and a reference to the output, so both must outlive it. The body
// must not be a view of the output string, because Run clears that string before reading.
class Cleaner {
 public:
  Cleaner(std::string_view body, std::string& out)
      : s_(reinterpret_cast<const unsigned char*>(body.data())), n_(body.size()), out_(out) {}

  Error Run() {
    out_.clear();
    out_.reserve(n_ + 16);
    skip_ws();
    if (i_ >= n_) return Error::New("page is empty: not a JSON object");
    if (s_[i_] != '{') return Error::New(fmt::format("page is not a JSON object: it starts with '{}'", char(s_[i_])));
    if (!object(true, 0)) return err_;
    skip_ws();
    if (i_ != n_) return fail("unexpected data after the top object");
    return {};
  }

 private:
  // Offsets rather than pointers or views, because keys_ and out_ may reallocate while later
  // members are appended.
  struct Member {
    uint32_t key_off, key_len;  // in keys_
    size_t start, end;          // in out_, without the separating comma; empty when removed
  };

  // Lets a parsing step record its error and stop in one statement. The message takes its position
  // from i_, so callers with a local index store it there first.
  bool fail_bool(std::string_view why) {
    err_ = fail(why);
    return false;
  }
  Error fail(std::string_view why) { return Error::New(fmt::format("invalid JSON at byte {}: {}", i_, why)); }

  void skip_ws() {
    while (i_ < n_) {
      unsigned char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      i_++;
    }
  }

  // Finds the end of the string whose opening quote is at i_-1. Leaves i_
  // after the closing quote, returns the raw span and what it holds.
  bool scan_string(size_t& start, size_t& len, unsigned& flags) {
    start = i_;
    flags = 0;
    size_t i = i_;
#if defined(__SSE2__)
    // Skips sixteen bytes at a time while a full block is left. The byte loop below handles the
    // tail and judges the first special byte, so the result is the same without SSE2.
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\'), under = _mm_set1_epi8('_');
    const __m128i ctrl = _mm_set1_epi8(0x1F);
    while (i + 16 <= n_) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i));
      // Bytes >= 0x80 are negative as signed; controls are <= 0x1F unsigned.
      __m128i is_ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, ctrl), ctrl);
      __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)), is_ctrl);
      unsigned m_special = unsigned(_mm_movemask_epi8(special));
      unsigned m_high = unsigned(_mm_movemask_epi8(v));
      unsigned m_under = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, under)));
      if (m_special == 0) {
        if (m_high) flags |= HAS_HIGH;
        if (m_under) flags |= HAS_UNDERSCORE;
        i += 16;
        continue;
      }
      unsigned first = unsigned(__builtin_ctz(m_special));
      // Selects the bytes before the first special one: with first = 3 the mask is binary 111.
      // Without it, bytes after the closing quote would set flags for this string.
      unsigned before = (1u << first) - 1;
      if (m_high & before) flags |= HAS_HIGH;
      if (m_under & before) flags |= HAS_UNDERSCORE;
      i += first;
      break;
    }
#endif
    // The block loop is not entered again, so from the first escape on the string is read byte by
    // byte.
    for (;;) {
      if (i >= n_) {
        i_ = i;
        return fail_bool("unterminated string");
      }
      unsigned char c = s_[i];
      if (c == '"') break;
      if (c == '\\') {
        flags |= HAS_BACKSLASH;
        if (i + 1 >= n_) {
          i_ = i;
          return fail_bool("unterminated string");
        }
        unsigned char e = s_[i + 1];
        if (e == 'u') {
          // Surrogate halves pass here; unescape later joins or replaces them.
          if (i + 6 > n_ || hex_digit(s_[i + 2]) < 0 || hex_digit(s_[i + 3]) < 0 || hex_digit(s_[i + 4]) < 0 ||
              hex_digit(s_[i + 5]) < 0) {
            i_ = i;
            return fail_bool("invalid \\u escape");
          }
          i += 6;
          continue;
        }
        // strchr also finds the terminating NUL of its list, so a zero byte after the backslash
        // needs a test of its own.
        if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
          i_ = i;
          return fail_bool("invalid escape");
        }
        i += 2;
        continue;
      }
      if (c < 0x20) {
        i_ = i;
        return fail_bool("control character in string");
      }
      if (c >= 0x80) flags |= HAS_HIGH;
      else if (c == '_') flags |= HAS_UNDERSCORE;
      i++;
    }
    len = i - start;
    i_ = i + 1;
    return true;
  }

  // Decodes JSON escapes of a validated raw span into `dst`; raw bytes are
  // copied as they are, a lone surrogate escape becomes U+FFFD.
  static void unescape(const unsigned char* s, size_t n, std::string& dst) {
    // Relies on scan_string having checked each escape: s[i + 1] and the four hex digits are read
    // without a bounds test. `dst` must not be the storage behind `s`, since it is cleared first.
    dst.clear();
    // Start of the raw bytes not yet copied; a stretch between two escapes is appended in one
    // piece.
    size_t run = 0;
    for (size_t i = 0; i < n;) {
      if (s[i] != '\\') {
        i++;
        continue;
      }
      dst.append(reinterpret_cast<const char*>(s) + run, i - run);
      unsigned char e = s[i + 1];
      if (e != 'u') {
        // A quote, backslash or slash stands for itself and needs no case below.
        char c = e;
        switch (e) {
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          default: break;
        }
        dst.push_back(c);
        i += 2;
      } else {
        auto hex4 = [&](size_t at) {
          return uint32_t(hex_digit(s[at]) << 12 | hex_digit(s[at + 1]) << 8 | hex_digit(s[at + 2]) << 4 |
                          hex_digit(s[at + 3]));
        };
        uint32_t cp = hex4(i + 2);
        i += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u') {
          uint32_t lo = hex4(i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // Catches a low half alone and a high half without its partner. An escape after such a
        // high half has not been consumed and is decoded in the next round.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        platform::AppendUtf8(dst, cp);
      }
      run = i;
    }
    dst.append(reinterpret_cast<const char*>(s) + run, n - run);
  }

  // A string value of a cleaned object. Returns false when its text is empty
  // after cleaning (nothing written then).
  bool put_clean_string(size_t start, size_t len, unsigned flags) {
    const unsigned char* raw = s_ + start;
    if (len == 0) return false;
    // True when cleaning would change nothing, so the raw bytes can be copied: no escape, no
    // complete "_xHHHH_" and no invalid UTF-8. The flags from scan_string spare a second scan when
    // there is no underscore or high byte.
    bool raw_ok = false;
    if ((flags & HAS_BACKSLASH) == 0) {
      raw_ok = true;
      if (flags & HAS_UNDERSCORE) {
        for (size_t k = 0; k < len && raw_ok; k++)
          if (raw[k] == '_' && xml_code_at(raw, k, len) >= 0) raw_ok = false;
      }
      if (raw_ok && (flags & HAS_HIGH)) raw_ok = valid_utf8(raw, len);
    }
    if (raw_ok) {
      out_.push_back('"');
      out_.append(reinterpret_cast<const char*>(raw), len);
      out_.push_back('"');
      return true;
    }
    const unsigned char* src = raw;
    size_t n = len;
    if (flags & HAS_BACKSLASH) {
      unescape(raw, len, scratch_);
      src = reinterpret_cast<const unsigned char*>(scratch_.data());
      n = scratch_.size();
    }
    // "_xHHHH_" decoding, then NULs and invalid bytes dropped, into scratch2_.
    scratch2_.clear();
    for (size_t k = 0; k < n;) {
      unsigned char c = src[k];
      if (c == '_') {
        int code = xml_code_at(src, k, n);
        if (code >= 0) {
          put_xml_code(scratch2_, code);
          // The decoded character is not examined again: "_x005F_x0041_" gives the text "_x0041_",
          // not "A".
          k += 7;
          continue;
        }
        scratch2_.push_back('_');
        k++;
      } else if (c == 0) {
        // A NUL can only come from an escape, as scan_string refuses raw control bytes.
        k++;
      } else if (c < 0x80) {
        scratch2_.push_back(char(c));
        k++;
      } else {
        size_t q = utf8_seq(src, k, n);
        if (q == 0) {
          // Drops a single byte and tries again at the next, so valid characters after a stray
          // byte survive.
          k++;
          continue;
        }
        scratch2_.append(reinterpret_cast<const char*>(src) + k, q);
        k += q;
      }
    }
    // Reached, for example, by "_x0000_", which is not empty as sent but leaves no text.
    if (scratch2_.empty()) return false;
    platform::AppendJsonString(out_, scratch2_);
    return true;
  }

  // A string left as it is: decoded and re-escaped, invalid bytes as U+FFFD.
  void put_plain_string(size_t start, size_t len, unsigned flags) {
    // Unlike in put_clean_string, an "_xHHHH_" stays as text and an empty string is kept.
    const unsigned char* raw = s_ + start;
    if ((flags & HAS_BACKSLASH) == 0 && ((flags & HAS_HIGH) == 0 || valid_utf8(raw, len))) {
      out_.push_back('"');
      out_.append(reinterpret_cast<const char*>(raw), len);
      out_.push_back('"');
      return;
    }
    unescape(raw, len, scratch_);
    platform::AppendJsonString(out_, scratch_);
  }

  // Decodes a key for comparison, with invalid bytes as U+FFFD just as put_plain_string writes
  // them, so that keys which come out alike also compare equal. It overwrites scratch_, so `dst`
  // must be another string.
  void decode_plain(const unsigned char* raw, size_t len, std::string& dst) {
    unescape(raw, len, scratch_);
    dst.clear();
    const auto* src = reinterpret_cast<const unsigned char*>(scratch_.data());
    size_t n = scratch_.size();
    for (size_t k = 0; k < n;) {
      if (src[k] < 0x80) {
        dst.push_back(char(src[k++]));
        continue;
      }
      size_t q = utf8_seq(src, k, n);
      if (q == 0) {
        platform::AppendUtf8(dst, 0xFFFD);
        k++;
        continue;
      }
      dst.append(reinterpret_cast<const char*>(src) + k, q);
      k += q;
    }
  }

  bool scalar() {
    // Callers make sure that i_ < n_. What follows the value is left to them: in "01" the 0 is
    // taken as the number, and the 1 then fails where a comma or closing bracket is expected.
    unsigned char c = s_[i_];
    size_t start = i_;
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (n_ - i_ < lit.size() || std::memcmp(s_ + i_, lit.data(), lit.size()) != 0)
        return fail_bool("invalid literal");
      i_ += lit.size();
    } else {
      // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept exactly as sent.
      size_t i = i_;
      auto digits = [&] {
        size_t b = i;
        while (i < n_ && s_[i] >= '0' && s_[i] <= '9') i++;
        return i - b;
      };
      if (i < n_ && s_[i] == '-') i++;
      if (i >= n_) return fail_bool("unexpected end of page");
      if (s_[i] == '0') {
        i++;
      } else if (s_[i] >= '1' && s_[i] <= '9') {
        digits();
      } else {
        return fail_bool("unexpected character");
      }
      if (i < n_ && s_[i] == '.') {
        i++;
        if (digits() == 0) {
          i_ = i;
          return fail_bool("invalid number");
        }
      }
      if (i < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
        i++;
        if (i < n_ && (s_[i] == '+' || s_[i] == '-')) i++;
        if (digits() == 0) {
          i_ = i;
          return fail_bool("invalid number");
        }
      }
      i_ = i;
    }
    out_.append(reinterpret_cast<const char*>(s_) + start, i_ - start);
    return true;
  }

  // A value inside a list; objects in the list are cleaned when `clean`.
  bool value_in_list(bool clean, int depth) {
    if (i_ >= n_) return fail_bool("unexpected end of page");
    unsigned char c = s_[i_];
    if (c == '{') return object(clean, depth + 1);
    // Passes false whatever `clean` is. That holds for everything below, since object and list
    // hand their flag down and never turn it on again.
    if (c == '[') return list(false, depth + 1);
    if (c == '"') {
      i_++;
      size_t start, len;
      unsigned flags;
      if (!scan_string(start, len, flags)) return false;
      put_plain_string(start, len, flags);
      return true;
    }
    return scalar();
  }

  bool list(bool clean_objects, int depth) {
    if (depth > max_depth) return fail_bool("nested too deeply");
    i_++;  // '['
    out_.push_back('[');
    skip_ws();
    if (i_ < n_ && s_[i_] == ']') {
      i_++;
      out_.push_back(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out_.push_back(',');
      skip_ws();
      if (!value_in_list(clean_objects, depth)) return false;
      skip_ws();
      if (i_ >= n_) return fail_bool("unterminated list");
      if (s_[i_] == ',') {
        // A value must follow the comma: "[1,]" fails in scalar, which finds the bracket where a
        // value should start.
        i_++;
        continue;
      }
      if (s_[i_] == ']') {
        i_++;
        out_.push_back(']');
        return true;
      }
      return fail_bool("expected ',' or ']'");
    }
  }

  // Writes the members as they arrive, then has order rearrange them. members_ and keys_ serve as
  // stacks: entries of this object start at `frame` and `key_base`, and an inner object removes
  // its own before returning, so this object's entries stay contiguous.
  bool object(bool clean, int depth) {
    if (depth > max_depth) return fail_bool("nested too deeply");
    i_++;  // '{'
    out_.push_back('{');
    const size_t content = out_.size();
    const size_t frame = members_.size();
    const size_t key_base = keys_.size();
    size_t emitted = 0;
    skip_ws();
    if (i_ < n_ && s_[i_] == '}') {
      i_++;
      out_.push_back('}');
      return true;
    }
    for (;;) {
      skip_ws();
      if (i_ >= n_ || s_[i_] != '"') return fail_bool("expected a member name");
      i_++;
      size_t kstart, klen;
      unsigned kflags;
      if (!scan_string(kstart, klen, kflags)) return false;
      skip_ws();
      if (i_ >= n_ || s_[i_] != ':') return fail_bool("expected ':'");
      i_++;
      skip_ws();
      if (i_ >= n_) return fail_bool("unexpected end of page");

      const size_t before = out_.size();
      // Counts only kept members, so no comma is written while all earlier ones were removed.
      if (emitted > 0) out_.push_back(',');
      const size_t start = out_.size();
      put_plain_string(kstart, klen, kflags);
      out_.push_back(':');
      Member m{uint32_t(keys_.size()), 0, start, 0};
      // The key as decoded, for ordering.
      if ((kflags & (HAS_BACKSLASH | HAS_HIGH)) == 0) {
        // Underscores need no decoding here, because an "_xHHHH_" in a key stays as text.
        keys_.append(reinterpret_cast<const char*>(s_) + kstart, klen);
      } else {
        decode_plain(s_ + kstart, klen, scratch_key_);
        keys_ += scratch_key_;
      }
      m.key_len = uint32_t(keys_.size() - m.key_off);

      bool kept = true;
      unsigned char c = s_[i_];
      if (c == '"') {
        i_++;
        size_t vstart, vlen;
        unsigned vflags;
        if (!scan_string(vstart, vlen, vflags)) return false;
        if (clean) kept = put_clean_string(vstart, vlen, vflags);
        else put_plain_string(vstart, vlen, vflags);
      } else if (c == '{') {
        if (!object(clean, depth + 1)) return false;
      } else if (c == '[') {
        if (!list(clean, depth + 1)) return false;
      } else if (!scalar()) {
        return false;
      }
      if (kept) {
        m.end = out_.size();
        emitted++;
      } else {
        // Takes back the comma, the key and the colon written before the value proved empty.
        out_.resize(before);
        // The empty record is still needed: in {"a":"x","a":""} it is the last "a" and must
        // displace the first, which leaves {}.
        m.start = m.end = before;
      }
      members_.push_back(m);

      skip_ws();
      if (i_ >= n_) return fail_bool("unterminated object");
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] == '}') {
        i_++;
        break;
      }
      return fail_bool("expected ',' or '}'");
    }
    // Must come before the stacks are cut back, which drops the keys, and before the closing
    // brace, since order takes everything from `content` on as members.
    order(frame, content, depth);
    members_.resize(frame);
    keys_.resize(key_base);
    out_.push_back('}');
    return true;
  }

  // The view holds only until keys_ changes; order adds no keys while it uses such views.
  std::string_view key(const Member& m) const { return std::string_view(keys_).substr(m.key_off, m.key_len); }

  // Puts the members written since `frame` in key order, the last of equal
  // keys winning (also when that last one was removed as empty). Records of
  // one page mostly share their keys in one order, so the order found for an
  // object is kept per depth and reused while the keys repeat.
  void order(size_t frame, size_t content, int depth) {
    const size_t count = members_.size() - frame;
    bool sorted = true;
    for (size_t k = frame + 1; k < members_.size() && sorted; k++)
      if (!(key(members_[k - 1]) < key(members_[k]))) sorted = false;
    // Strictly rising keys mean right order and no repeats, and removed members left no bytes, so
    // out_ can stay as it is.
    if (sorted) return;

    // Depths 0 to 7 have a cache entry; deeper objects are sorted afresh each time.
    Order_cache* cache = depth < int(caches_.size()) ? &caches_[size_t(depth)] : nullptr;
    const size_t key_base = members_[frame].key_off;
    std::string_view key_bytes = std::string_view(keys_).substr(key_base);
    bool hit = false;
    if (cache && cache->lens.size() == count && cache->keys == key_bytes) {
      hit = true;
      // The joined bytes alone are ambiguous: "ab","c" and "a","bc" both give "abc", so the
      // lengths must agree too.
      for (size_t k = 0; k < count && hit; k++)
        if (cache->lens[k] != members_[frame + k].key_len) hit = false;
    }
    if (!hit) {
      idx_.resize(count);
      std::iota(idx_.begin(), idx_.end(), size_t(0));
      // Stability keeps equal keys in order of arrival, so the last of a run is the last one sent.
      // Keys b, a, b give the indexes 1, 0, 2, and the loop below drops 0 because an equal key
      // follows it, leaving 1, 2.
      std::stable_sort(idx_.begin(), idx_.end(),
                       [&](size_t a, size_t b) { return key(members_[frame + a]) < key(members_[frame + b]); });
      perm_.clear();
      for (size_t k = 0; k < count; k++) {
        if (k + 1 < count && key(members_[frame + idx_[k]]) == key(members_[frame + idx_[k + 1]])) continue;
        perm_.push_back(uint32_t(idx_[k]));
      }
      if (cache) {
        cache->keys.assign(key_bytes);
        cache->lens.resize(count);
        for (size_t k = 0; k < count; k++) cache->lens[k] = members_[frame + k].key_len;
        cache->perm = perm_;
      }
    }
    const std::vector<uint32_t>& perm = hit ? cache->perm : perm_;
    // Works from a copy, because writing members in a new order would overwrite ones not yet
    // moved. Member offsets count from the start of out_, hence the subtraction of `content`
    // below.
    tmp_.assign(out_, content, out_.size() - content);
    out_.resize(content);
    bool first = true;
    for (uint32_t k : perm) {
      const Member& m = members_[frame + k];
      // Tested for each object rather than stored in the permutation, since the same keys may come
      // with different empty values next time.
      if (m.end == m.start) continue;
      if (!first) out_.push_back(',');
      first = false;
      out_.append(tmp_, m.start - content, m.end - m.start);
    }
  }

  // The latest unsorted key sequence met at one depth, with the order found for it; a different
  // sequence replaces it.
  struct Order_cache {
    std::string keys;
    std::vector<uint32_t> lens;
    std::vector<uint32_t> perm;  // members in output order, repeated keys left out
  };
  std::vector<Order_cache> caches_ = std::vector<Order_cache>(8);
  std::vector<uint32_t> perm_;

  const unsigned char* s_;
  size_t n_;
  size_t i_ = 0;
  std::string& out_;
  Error err_;
  std::vector<Member> members_;
  std::vector<size_t> idx_;
  // keys_ is a stack across levels. The others are overwritten on each use and are members only to
  // keep their capacity: scratch_ takes unescaped text, scratch2_ cleaned text, scratch_key_ a
  // decoded key, tmp_ the members being reordered.
  std::string keys_, scratch_, scratch2_, scratch_key_, tmp_;
};

}  // namespace

// After an error `out` may hold the part written so far, which is not complete JSON.
Error Clean_page_into(std::string_view body, std::string& out) {
  Cleaner c(body, out);
  return c.Run();
}

platform::Result<std::string> clean_removing_json_elements(std::string_view body) {
  std::string out;
  if (auto e = Clean_page_into(body, out)) return platform::Fail(e);
  return out;
}

// Copies everything but the codes unchanged, including NULs and invalid UTF-8, which the page
// cleaning would drop. "a_x0020_b" gives "a b".
std::string decode_xml(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  for (size_t k = 0; k < s.size();) {
    int code = p[k] == '_' ? xml_code_at(p, k, s.size()) : -1;
    if (code >= 0) {
      put_xml_code(out, code);
      k += 7;
    } else {
      out.push_back(char(p[k++]));
    }
  }
  return out;
}

}  // namespace fetcher
