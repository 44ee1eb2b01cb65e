/*
 * Carries JSON messages between the manager and its peers, and turns error codes into readable
 * texts. An outgoing message passes through encode, which puts the length before the body, and
 * send_frame then writes it out in full. Incoming bytes are either gathered in a caller's buffer
 * and cut into messages by take_frame, or read, awaited and parsed by recv_frame, one message a
 * call. No state is kept between calls, so the caller holds the descriptor and its own buffer.
 */
#include "platform/service_manager/wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/common/json.hpp"
#include "net/common/paths.hpp"

namespace linkrill::service_manager {

std::filesystem::path socket_path() {
  const char* v = std::getenv(kSocketVariable);
  // An empty variable counts as unset, since it would name no socket.
  if (v == nullptr || *v == '\0') return kDefaultSocket;
  std::filesystem::path named(v);
  // Run as root, the variable may come from a user (through sudo): a socket
  // in a folder someone else can change could be that user's own manager,
  // which would then take root's calls and answer them.
  if (::geteuid() == 0 && !root_alone_writes(named.parent_path())) return kDefaultSocket;
  return named;
}

// The texts a Chinese Windows gives for these codes.
std::string_view system_text(uint32_t c) {
  // The views point at string literals, so they stay valid for the whole run. Codes without an
  // entry share the default text; message() adds the number, which still tells them apart.
  switch (c) {
    case code::kSuccess: return "操作成功完成。";
    case code::kInvalidFunction: return "函数不正确。";
    case code::kFileNotFound: return "系统找不到指定的文件。";
    case code::kAccessDenied: return "拒绝访问。";
    case code::kInvalidHandle: return "句柄无效。";
    case code::kInvalidData: return "数据无效。";
    case code::kWriteFault: return "系统无法写入指定的设备。";
    case code::kInvalidParameter: return "参数错误。";
    case code::kCallNotImplemented: return "没有实现此函数。";
    case code::kInvalidName: return "文件名、目录名或卷标语法不正确。";
    case code::kInvalidServiceControl: return "请求的控件对此服务无效。";
    case code::kServiceRequestTimeout: return "服务没有及时响应启动或控制请求。";
    case code::kServiceAlreadyRunning: return "服务的实例已在运行中。";
    case code::kServiceDatabaseLocked: return "服务数据库已锁定。";
    case code::kServiceDoesNotExist: return "指定的服务未安装。";
    case code::kServiceCannotAcceptControl: return "服务此时无法接受控制信息。";
    case code::kServiceDisabled: return "无法启动服务，原因可能是已被禁用或与其相关联的设备没有启动。";
    case code::kServiceNotActive: return "服务未启动。";
    case code::kFailedServiceControllerConnect: return "服务进程无法连接到服务控制器上。";
    case code::kProcessAborted: return "进程意外终止。";
    case code::kInvalidServiceLock: return "指定的服务数据库锁无效。";
    case code::kServiceMarkedForDelete: return "指定的服务已标记为删除。";
    case code::kServiceExists: return "指定的服务已存在。";
    case code::kTooManyHandles: return "系统资源不足，无法完成请求的服务。";
    case code::kRpcServerUnavailable: return "RPC 服务器不可用。";
    default: return "未知错误。";
  }
}

std::string ScError::message() const {
  return std::string(system_text(code)) + " (os error " + std::to_string(code) + ")";
}

// Accepts 1 to 16 except 11, and then 32 and 64; 0, 17 and 128 give false.
bool is_known_control(uint32_t c) {
  // Stop through trigger events as the platform defines them (11 is unused).
  return (c >= 1 && c <= 16 && c != 11) || c == 32 || c == 64;
}

namespace wire {

// The length counts the body alone, without its own four bytes. A body of 300 bytes (0x012C)
// starts with 2C 01 00 00. Strings in the message must be valid UTF-8, because dump() throws on
// others.
std::string encode(const json& message) {
  std::string body = message.dump();
  std::string out(4, '\0');
  auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + body;
}

// Need and TooLarge leave both strings as they were. After Frame, bytes beyond the frame stay in
// the buffer for the next call: with a 10-byte body and 3 bytes of the next message, the 17 bytes
// shrink to 3.
Take take_frame(std::string& buffer, std::string& payload) {
  if (buffer.size() < 4) return Take::Need;
  uint32_t n = 0;
  // The step through unsigned char matters: where char is signed, a byte of 0x80 or more would
  // otherwise be sign-extended and fill the higher bytes with ones.
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
  // Checked before the wait for the body, so an oversized frame is refused on its header and the
  // buffer need not grow to hold it.
  if (n > kMaxFrame) return Take::TooLarge;
  if (buffer.size() < 4 + static_cast<std::size_t>(n)) return Take::Need;
  payload.assign(buffer, 4, n);
  buffer.erase(0, 4 + static_cast<std::size_t>(n));
  return Take::Frame;
}

ScResult<void> send_frame(int fd, const json& message) {
  std::string bytes = encode(message);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the process by default.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sc_fail(code::kRpcServerUnavailable);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The timeout covers the whole message, not each read: the deadline is fixed once and the time
// left is worked out anew on every pass, so a peer sending byte by byte cannot stretch it.
ScResult<json> recv_frame(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer, payload;
  char chunk[4096];
  for (;;) {
    Take t = take_frame(buffer, payload);
    if (t == Take::TooLarge) return sc_fail(code::kInvalidData);
    if (t == Take::Frame) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return sc_fail(code::kServiceRequestTimeout);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sc_fail(code::kRpcServerUnavailable);
    // Going round again lets the deadline test above report the timeout.
    if (r == 0) continue;
    // One frame at a time: never read past it, the next belongs to a later call.
    std::size_t want = buffer.size() < 4 ? 4 - buffer.size() : 0;
    if (want == 0) {
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
      // Exactly what the frame still lacks: for a 10-byte body, 10 after the header and 4 once 6
      // have come. The sum stays small because take_frame has already refused lengths above
      // kMaxFrame.
      want = 4 + n - buffer.size();
    }
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed the connection, even if part of a frame had arrived.
    if (n <= 0) return sc_fail(code::kRpcServerUnavailable);
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  auto parsed = parse_strict_json(payload);
  if (!parsed || !parsed->is_object()) return sc_fail(code::kInvalidData);
  return std::move(*parsed);
}

ScResult<int> connect_socket() {
  std::string path = socket_path().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating null, which the copy below includes; a longer one is
  // refused, not cut short.
  if (path.size() >= sizeof addr.sun_path) return sc_fail(code::kRpcServerUnavailable);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec keeps the connection from leaking into programs this process starts. On success
  // the caller must close the descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sc_fail(code::kRpcServerUnavailable);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return sc_fail(code::kRpcServerUnavailable);
  }
  return fd;
}

json config_to_json(const ServiceConfig& c) {
  return json{{"name", c.name},
              {"display_name", c.display_name},
              {"type", c.service_type},
              {"start_type", c.start_type},
              {"error_control", c.error_control},
              {"program", c.program.string()},
              {"args", c.args}};
}

// The keys must match those status_from_json reads, since a key it does not find silently becomes
// 0.
json status_to_json(const ServiceStatus& s) {
  return json{{"type", s.service_type},
              {"state", static_cast<uint32_t>(s.state)},
              {"accepted", s.controls_accepted},
              {"exit", s.win32_exit_code},
              {"specific_exit", s.service_specific_exit_code},
              {"check_point", s.check_point},
              {"wait_hint", s.wait_hint},
              {"pid", s.process_id}};
}

ServiceStatus status_from_json(const json& j) {
  ServiceStatus s;
  auto u32 = [&](const char* key) -> uint32_t {
    auto it = j.find(key);
    // A missing field, a negative number or a value of another type reads as 0 instead of
    // throwing.
    if (it == j.end() || !it->is_number_unsigned()) return 0;
    return it->get<uint32_t>();
  };
  s.service_type = u32("type");
  uint32_t st = u32("state");
  // The cast is made just for 1 to 7; other numbers, including the 0 of a missing state, become
  // Stopped.
  s.state = st >= 1 && st <= 7 ? static_cast<ServiceState>(st) : ServiceState::Stopped;
  s.controls_accepted = u32("accepted");
  s.win32_exit_code = u32("exit");
  s.service_specific_exit_code = u32("specific_exit");
  s.check_point = u32("check_point");
  s.wait_hint = u32("wait_hint");
  s.process_id = u32("pid");
  return s;
}

}  // namespace wire
}  // namespace linkrill::service_manager
