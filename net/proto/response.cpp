/*
 * Gives callers plain functions over the codec templates for Response and SignalMsg, and turns
 * clock times into the unsigned millisecond counts used for file modification times. The file-time
 * overload converts to the system clock and then calls the system-clock one.
 */
#include "net/proto/response.hpp"

namespace linkrill::proto {

Result<void> encode_response(const Response& resp, std::vector<std::uint8_t>& out) {
  return encode_append(resp, out);
}

std::uint64_t response_encoded_len(const Response& resp) { return encoded_len(resp); }

Result<std::uint64_t> response_len_checked(const Response& resp) { return encoded_len_checked(resp); }

Result<std::vector<std::uint8_t>> response_to_bytes(const Response& resp) { return encode_to_vec(resp); }

Result<Response> decode_response(std::span<const std::uint8_t> bytes) { return decode_record<Response>(bytes); }

Result<Response> decode_response_bytes(std::span<const std::uint8_t> bytes) {
  return decode_exact<Response>(bytes);
}

Result<std::vector<std::uint8_t>> encode_signal_msg_bytes(const SignalMsg& msg) { return encode_to_vec(msg); }

std::uint64_t modified_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Clamps before the cast: -1 converted to uint64_t would become 18446744073709551615, a date far
  // in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t modified_ms(std::filesystem::file_time_type t) {
  return modified_ms(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t)));
}

}  // namespace linkrill::proto
