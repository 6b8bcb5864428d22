/*
 * Encodes and decodes length-prefixed fields of the form "size:bytes,", and clears the memory and
 * vector registers their contents passed through. The writing side measures the fields, reserves
 * one buffer and appends to it; the reading side walks received text and reports whether it is
 * complete, cut short or malformed. Parsed fields are views into the caller's text, so that text
 * must stay alive and unchanged while they are in use. The buffer helpers zero old storage before
 * it is released or reused.
 */
#include "gax_secrets/keychain_wire.hpp"

#include <string.h>

#include <algorithm>

#if !defined(__x86_64__)
#error "wipe_registers clears the vector registers of x86-64 only"
#endif

namespace gax_secrets::keychain_wire {

namespace {

// Counts decimal digits by dividing down to one digit: 120, 12, 1 gives 3. Zero counts as one
// digit, matching the "0" that put_field writes.
std::size_t digits(std::size_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// One function for each register file, each built for its own instructions. VZEROALL clears the
// registers 0-15 whole, as wide as they are; the AVX-512 ones past them (where the EVEX string
// routines work) are cleared by an instruction of their own: in its 128-bit form, which zeroes the
// rest of the register as well and needs no 512-bit operation.
__attribute__((target("avx512f,avx512vl"), noinline)) void zero_avx512vl() noexcept {
  asm volatile(
      "vpxord %%xmm16, %%xmm16, %%xmm16\n\t"
      "vpxord %%xmm17, %%xmm17, %%xmm17\n\t"
      "vpxord %%xmm18, %%xmm18, %%xmm18\n\t"
      "vpxord %%xmm19, %%xmm19, %%xmm19\n\t"
      "vpxord %%xmm20, %%xmm20, %%xmm20\n\t"
      "vpxord %%xmm21, %%xmm21, %%xmm21\n\t"
      "vpxord %%xmm22, %%xmm22, %%xmm22\n\t"
      "vpxord %%xmm23, %%xmm23, %%xmm23\n\t"
      "vpxord %%xmm24, %%xmm24, %%xmm24\n\t"
      "vpxord %%xmm25, %%xmm25, %%xmm25\n\t"
      "vpxord %%xmm26, %%xmm26, %%xmm26\n\t"
      "vpxord %%xmm27, %%xmm27, %%xmm27\n\t"
      "vpxord %%xmm28, %%xmm28, %%xmm28\n\t"
      "vpxord %%xmm29, %%xmm29, %%xmm29\n\t"
      "vpxord %%xmm30, %%xmm30, %%xmm30\n\t"
      "vpxord %%xmm31, %%xmm31, %%xmm31\n\t"
      "vzeroall" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
            "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
            "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// Without AVX512VL only the 512-bit form reaches them.
__attribute__((target("avx512f"), noinline)) void zero_avx512f() noexcept {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
      "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
      "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
      "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
      "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
      "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
      "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
      "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
      "vpxord %%zmm31, %%zmm31, %%zmm31\n\t"
      "vzeroall" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
            "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
            "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// VZEROALL clears registers 0-15 at full width, and without AVX-512 there are no others.
__attribute__((target("avx"), noinline)) void zero_avx() noexcept {
  asm volatile("vzeroall" ::
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                     "xmm12", "xmm13", "xmm14", "xmm15");
}

// For processors without AVX. PXOR in this encoding leaves anything above the low 128 bits
// untouched, so it suffices only where registers are no wider.
__attribute__((noinline)) void zero_sse() noexcept {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\t"
      "pxor %%xmm1, %%xmm1\n\t"
      "pxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\t"
      "pxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\t"
      "pxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\t"
      "pxor %%xmm10, %%xmm10\n\t"
      "pxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\t"
      "pxor %%xmm13, %%xmm13\n\t"
      "pxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
            "xmm13", "xmm14", "xmm15");
}

}  // namespace

// Digits come out lowest first, so they are stored from the end of the array backwards; 24 bytes
// hold the 20 digits of the largest 64-bit size. The do-while makes an empty field "0:,".
void put_field(std::string& out, std::string_view field) {
  char len[24];
  std::size_t at = sizeof len;
  std::size_t n = field.size();
  do {
    len[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(len + at, sizeof len - at);
  out += ':';
  out.append(field);
  out += ',';
}

// The 2 is for the colon and the comma: a 12-byte field takes 2 + 12 + 2 = 16 bytes. Must agree
// with put_field, as message reserves by it.
std::size_t field_size(std::string_view field) { return digits(field.size()) + field.size() + 2; }

// Reads exactly count fields from the front of text and leaves anything after them alone, with
// used telling where it begins. On need_more no partial result is kept, so the caller parses again
// from the start once it has more bytes. A count of zero is complete with nothing used.
Parse read_message(std::string_view text, std::size_t count) {
  Parse p;
  p.fields.reserve(count);
  std::size_t at = 0;
  while (p.fields.size() < count) {
    std::size_t len = 0, digits = 0;
    while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9') {
      len = len * 10 + static_cast<std::size_t>(text[at + digits] - '0');
      ++digits;
      // Checked after each digit, so len never grows far enough to overflow, and an oversized
      // field is refused before its bytes arrive.
      if (len > kMaxField) return {Parse::State::malformed, {}, 0};
    }
    // One spelling per length: "0" is accepted, "03" is not. Standing before the end-of-text test,
    // it rejects "00" at once instead of asking for more.
    if (digits > 1 && text[at] == '0') return {Parse::State::malformed, {}, 0};
    if (at + digits == text.size()) return {Parse::State::need_more, {}, 0};
    if (digits == 0 || text[at + digits] != ':') return {Parse::State::malformed, {}, 0};
    const std::size_t begin = at + digits + 1;
    // The subtraction can't wrap, because the colon was found inside text. Equality still means
    // need_more, since the comma takes one more byte: "3:abc" has 3 bytes left for a len of 3.
    if (text.size() - begin <= len) return {Parse::State::need_more, {}, 0};
    if (text[begin + len] != ',') return {Parse::State::malformed, {}, 0};
    p.fields.push_back(text.substr(begin, len));
    at = begin + len + 1;
  }
  p.state = Parse::State::complete;
  p.used = at;
  return p;
}

// Here the text must consist of whole fields, so a cut-short one fails just like a malformed one.
// Empty text is a valid empty list. Each complete field uses at least three bytes, so the loop
// ends.
std::optional<std::vector<std::string_view>> read_list(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    Parse p = read_message(text, 1);
    if (p.state != Parse::State::complete) return std::nullopt;
    fields.push_back(p.fields[0]);
    text.remove_prefix(p.used);
  }
  return fields;
}

void wipe(std::string& s) noexcept {
  // The whole capacity: bytes past the size are what an earlier, longer content left there.
  s.resize_and_overwrite(s.capacity(), [](char* p, std::size_t n) {
    ::explicit_bzero(p, n);
    // Becomes the new size: the string ends up empty but keeps its capacity.
    return std::size_t{0};
  });
}

// Growth by the string itself would free the old buffer with its contents intact; here it is
// zeroed before the swap hands it to bigger for release. At least doubling the capacity keeps
// repeated small growth cheap.
void reserve_wiped(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(n, 2 * s.capacity()));
  bigger.append(s);
  wipe(s);
  s.swap(bigger);
}

void erase_front_wiped(std::string& s, std::size_t n) {
  n = std::min(n, s.size());
  if (n == s.size()) {
    wipe(s);
    return;
  }
  // Moved down in place, the rest would leave a copy of its last bytes past the new end.
  std::string rest(s, n);
  // Capacity survives the wipe, so appending the shorter rest needs no new buffer.
  wipe(s);
  s.append(rest);
  wipe(rest);
}

// The order matters: a processor with a wider set also reports the narrower ones, so the widest is
// tested first.
void wipe_registers() noexcept {
  // What the processor has and the kernel saves (the checks look at both).
  if (__builtin_cpu_supports("avx512vl")) {
    zero_avx512vl();
  } else if (__builtin_cpu_supports("avx512f")) {
    zero_avx512f();
  } else if (__builtin_cpu_supports("avx")) {
    zero_avx();
  } else {
    zero_sse();
  }
}

// Reserving the exact total first keeps text from reallocating and leaving field bytes in a freed
// buffer. Fields "ab" and "" need 5 + 3 = 8 bytes and give "2:ab,0:,".
Wiped message(std::span<const std::string_view> fields) {
  std::size_t size = 0;
  for (std::string_view field : fields) size += field_size(field);
  std::string text;
  text.reserve(size);
  for (std::string_view field : fields) put_field(text, field);
  return Wiped(std::move(text));
}

}  // namespace gax_secrets::keychain_wire
