/*
 * Encodes a binding request and decodes the address from a binding response, working on byte
 * buffers only. The parser checks the header first and then walks the attributes until the first
 * usable XOR-MAPPED-ADDRESS decides the result. Every refusal is an InvalidData error with its own
 * text.
 */
#include <spdlog/fmt/fmt.h>

#include "net/stun/stun.hpp"

namespace linkrill::stun {

namespace {

// The caller must have checked that `at + 1` is inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::unexpected<Error> refuse(std::string text) { return fail(ErrorKind::InvalidData, std::move(text)); }

}  // namespace

std::array<std::uint8_t, kHeaderSize> build_stun_request(const TransactionId& id) {
  std::array<std::uint8_t, kHeaderSize> out{};
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xFF;
  // Message length 0: no attributes.
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), out.begin() + 4);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

Result<SocketAddr> parse_stun_response(std::span<const std::uint8_t> b, const TransactionId& expected) {
  if (b.size() < kHeaderSize) return refuse(fmt::format("STUN 响应过短: {} 字节", b.size()));
  std::uint16_t type = be16(b, 0);
  if (type != kBindingSuccess) return refuse(fmt::format("非成功响应: type=0x{:04x}", type));
  // Bytes after the announced length are tolerated but never read, because all later bounds use
  // `total` and not the buffer size.
  const std::size_t total = kHeaderSize + be16(b, 2);
  if (b.size() < total) return refuse("STUN 响应长度字段与实际不符");
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), b.begin() + 4)) return refuse("魔数不匹配");
  if (!std::equal(expected.begin(), expected.end(), b.begin() + 8)) return refuse("事务 ID 不匹配");

  std::size_t at = kHeaderSize;
  for (;;) {
    if (at + 4 > total) return refuse("响应缺少 XOR-MAPPED-ADDRESS");
    const std::uint16_t attr = be16(b, at);
    const std::size_t len = be16(b, at + 2);
    if (at + 4 + len > total) return refuse("STUN 属性长度越界");
    auto v = b.subspan(at + 4, len);
    // Other attributes, and one of this type with under 8 bytes, are skipped.
    if (attr == kXorMappedAddress && len >= 8) {
      const std::uint8_t family = v[1];
      const auto port = static_cast<std::uint16_t>(be16(v, 2) ^ 0x2112);
      if (family == 1) {
        asio::ip::address_v4::bytes_type a{};
        for (std::size_t i = 0; i < 4; ++i) a[i] = v[4 + i] ^ kMagicCookie[i];
        return SocketAddr(asio::ip::address_v4(a), port);
      }
      if (family == 2) {
        if (len < 20) return refuse("IPv6 地址体过短");
        asio::ip::address_v6::bytes_type a{};
        for (std::size_t i = 0; i < 16; ++i) {
          // The mask is the 4 cookie bytes followed by the transaction id, so byte 4 uses
          // expected[0] and byte 15 uses expected[11].
          std::uint8_t mask = i < 4 ? kMagicCookie[i] : expected[i - 4];
          a[i] = v[4 + i] ^ mask;
        }
        return SocketAddr(asio::ip::address_v6(a), port);
      }
      return refuse(fmt::format("未知地址族: 0x{:02x}", family));
    }
    // Values are padded to a multiple of 4: length 5 advances by 4 + 8 = 12. If padding carries
    // `at` beyond `total`, the check at the loop's top ends the walk.
    at += 4 + ((len + 3) & ~std::size_t{3});
  }
}

}  // namespace linkrill::stun
