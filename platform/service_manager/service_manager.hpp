// The service manager's client side, shaped like the Windows service control
// calls so that service code reads as it would there: connect with rights,
// open or create a service, change it, delete it, start it, send it controls
// and query it; and, for the service process itself, the dispatcher, the
// control handler registration and the status reports. Everything talks to
// the service manager daemon over one Unix socket (see daemon.hpp). Failures
// carry the Win32 error codes that callers test.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkrill::service_manager {

// The socket path comes from this variable when it is set and not empty;
// for a process run as root, only when root alone can change the folder it
// names (linkrill::root_alone_writes), as for ProgramData.
inline constexpr const char* kSocketVariable = "LINKRILL_SERVICE_MANAGER_SOCKET";
inline constexpr const char* kDefaultSocket = "/run/linkrill-service-manager.sock";
std::filesystem::path socket_path();

// Win32 error codes the manager answers with.
namespace code {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kWriteFault = 29;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kInvalidServiceControl = 1052;
inline constexpr uint32_t kServiceRequestTimeout = 1053;
inline constexpr uint32_t kServiceDatabaseLocked = 1055;
inline constexpr uint32_t kServiceAlreadyRunning = 1056;
inline constexpr uint32_t kServiceDoesNotExist = 1060;
inline constexpr uint32_t kServiceCannotAcceptControl = 1061;
inline constexpr uint32_t kServiceDisabled = 1058;
inline constexpr uint32_t kServiceNotActive = 1062;
inline constexpr uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kProcessAborted = 1067;
inline constexpr uint32_t kInvalidServiceLock = 1071;
inline constexpr uint32_t kServiceMarkedForDelete = 1072;
inline constexpr uint32_t kServiceExists = 1073;
inline constexpr uint32_t kTooManyHandles = 1450;  // "insufficient system resources"
inline constexpr uint32_t kRpcServerUnavailable = 1722;  // no manager to talk to
}  // namespace code

// A failed call: the Win32 code and the system's text for it.
struct ScError {
  uint32_t code = 0;
  // The system text, "<text> (os error <code>)".
  std::string message() const;
};
std::string_view system_text(uint32_t code);

template <class T = void>
using ScResult = std::expected<T, ScError>;
inline std::unexpected<ScError> sc_fail(uint32_t c) { return std::unexpected<ScError>(ScError{c}); }

// Access rights (Win32 values).
namespace access {
inline constexpr uint32_t kManagerConnect = 0x0001;
inline constexpr uint32_t kManagerCreateService = 0x0002;
inline constexpr uint32_t kManagerEnumerate = 0x0004;
inline constexpr uint32_t kManagerLock = 0x0008;  // root's alone
inline constexpr uint32_t kManagerAll = 0xF003F;

inline constexpr uint32_t kQueryConfig = 0x0001;
inline constexpr uint32_t kChangeConfig = 0x0002;
inline constexpr uint32_t kQueryStatus = 0x0004;
inline constexpr uint32_t kEnumerateDependents = 0x0008;
inline constexpr uint32_t kStart = 0x0010;
inline constexpr uint32_t kStop = 0x0020;
inline constexpr uint32_t kPauseContinue = 0x0040;
inline constexpr uint32_t kInterrogate = 0x0080;
inline constexpr uint32_t kUserDefinedControl = 0x0100;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kReadControl = 0x20000;
inline constexpr uint32_t kWriteDac = 0x40000;
inline constexpr uint32_t kWriteOwner = 0x80000;
inline constexpr uint32_t kServiceAll = 0xF01FF;
}  // namespace access

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Control codes (Win32 values).
namespace control {
inline constexpr uint32_t kStop = 1;
inline constexpr uint32_t kPause = 2;
inline constexpr uint32_t kContinue = 3;
inline constexpr uint32_t kInterrogate = 4;
inline constexpr uint32_t kShutdown = 5;
}  // namespace control
// Bits of ServiceStatus::controls_accepted.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptPauseContinue = 0x2;
inline constexpr uint32_t kAcceptShutdown = 0x4;

// The control codes the service side knows how to name; a handler answers
// the others with kCallNotImplemented.
bool is_known_control(uint32_t c);

inline constexpr uint32_t kServiceOwnProcess = 0x10;
inline constexpr uint32_t kStartAuto = 2;
inline constexpr uint32_t kStartDemand = 3;
inline constexpr uint32_t kStartDisabled = 4;
inline constexpr uint32_t kErrorNormal = 1;

struct ServiceStatus {
  uint32_t service_type = kServiceOwnProcess;
  ServiceState state = ServiceState::Stopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;  // ms
  uint32_t process_id = 0;
};

// A service's definition. Services run as the manager's own account
// (LocalSystem): there is no account setting.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  uint32_t service_type = kServiceOwnProcess;
  uint32_t start_type = kStartDemand;
  uint32_t error_control = kErrorNormal;
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // after the program path
};

enum class FailureActionType : uint32_t { None = 0, Restart = 1 };
struct FailureAction {
  FailureActionType type = FailureActionType::None;
  std::chrono::milliseconds delay{0};
};
// The n-th failure in a row takes actions[n-1], the last one repeating;
// the count starts again after reset_period without a failure.
struct FailureActions {
  std::chrono::milliseconds reset_period{0};
  std::vector<FailureAction> actions;
};

class Connection;

class ServiceHandle {
 public:
  ServiceHandle(ServiceHandle&&) noexcept;
  ServiceHandle& operator=(ServiceHandle&&) noexcept;
  ~ServiceHandle();  // closes the handle

  ScResult<void> change_config(const ServiceConfig& config);
  ScResult<void> change_failure_actions(const FailureActions& actions);
  // A descriptor in the form "D:(A;;<rights>;;;<SY|BA|IU>)...".
  ScResult<void> set_security(std::string_view sddl);
  ScResult<void> delete_service();
  // Returns once the service process has contacted the manager.
  ScResult<void> start();
  // The service's status after its handler took the control.
  ScResult<ServiceStatus> control(uint32_t code);
  ScResult<ServiceStatus> query_status();

 private:
  friend class ScManager;
  ServiceHandle(std::shared_ptr<Connection> conn, uint32_t id) : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<Connection> conn_;
  uint32_t id_ = 0;
};

// The manager's lock, held until destroyed (or its connection ends). While
// root holds it, ordinary users' starts and controls other than
// interrogate are refused with kServiceDatabaseLocked: nothing of theirs
// comes between the steps of root's maintenance.
class ScLock {
 public:
  ScLock(ScLock&&) noexcept = default;
  ScLock& operator=(ScLock&&) noexcept;
  ~ScLock();

 private:
  friend class ScManager;
  explicit ScLock(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  void release();
  std::shared_ptr<Connection> conn_;
};

class ScManager {
 public:
  static ScResult<ScManager> connect(uint32_t rights = access::kManagerConnect);
  ScResult<ServiceHandle> open_service(std::string_view name, uint32_t rights);
  ScResult<ServiceHandle> create_service(const ServiceConfig& config, uint32_t rights);
  // Needs kManagerLock; kServiceDatabaseLocked while another holds it.
  ScResult<ScLock> lock_service_database();

 private:
  explicit ScManager(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Connection> conn_;
};

// ---------------------------------------------------------------------------
// The service process's side.

using ServiceMain = std::function<void(std::vector<std::string> args)>;
// Returns a Win32 code: 0, or kCallNotImplemented for codes it does not know.
using ControlHandler = std::function<uint32_t(uint32_t control)>;

// Proves to the manager, on the socket it handed over at the start, that
// this process is the one it started for `name`; until then a process run
// some other way (by a user through sudo, say) has no business acting as the
// service. kFailedServiceControllerConnect when it was not started so. Once
// connected, a second call for the same name succeeds at once.
ScResult<void> connect_service_ctrl_dispatcher(std::string_view name);

// How long a service whose manager went away may take to end after the
// stop it was then given; past this the process ends.
inline constexpr std::chrono::milliseconds kOrphanedStopWait{30000};

// Connects as above (unless done already), runs `main` on a thread of its
// own and the control handler on the calling thread, and returns when the
// service has reported STOPPED. Should the manager go away, the handler gets
// a STOP, since no one else will ask, and a later manager would start a
// second copy beside this one; the call then returns once `main` has.
ScResult<void> start_service_ctrl_dispatcher(std::string_view name, ServiceMain main);

struct StatusHandle {
  uint32_t id = 0;
};
// Once connected (a service that gives up before its main reports STOPPED
// this way).
ScResult<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandler handler);
ScResult<void> set_service_status(StatusHandle handle, const ServiceStatus& status);

}  // namespace linkrill::service_manager
