// Manifest, download, installation and restart.
#include "platform/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

#include "net/common/json.hpp"
#include "net/common/runtime.hpp"
#include "platform/process.hpp"

namespace linkrill::platform::updater {

namespace fs = std::filesystem;

namespace {

// Both users of curl here, url_scheme and http_get, call this first. call_once makes threads that
// arrive together wait until the one global initialisation is done.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one curl URL handle, so each early return in url_scheme frees it. `h` is null when curl is
// out of memory, and the cleanup accepts that.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

// Nothing is returned for text curl cannot parse, which includes text without a scheme such as
// "example.org/x".
std::optional<std::string> url_scheme(std::string_view text) {
  curl_ready();
  CurlUrl u;
  if (!u.h) return std::nullopt;
  // curl needs a terminated string, which a string_view does not promise.
  std::string s(text);
  // The flag lets schemes that curl cannot transfer still count as URLs, so the caller can report
  // a wrong scheme rather than a malformed address.
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  // curl allocated the text, so it is copied before being given back with curl_free.
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

Result<void> require_https(std::string_view url, std::string_view what) {
  auto scheme = url_scheme(url);
  if (!scheme) return fail(ErrorKind::InvalidInput, std::string(what) + " is not a URL: " + std::string(url));
  if (*scheme != "https")
    return fail(ErrorKind::InvalidInput, std::string(what) + " must use https: " + std::string(url));
  return {};
}

// One GET. `sink` receives the body block by block and may refuse it with
// an error, which ends the transfer.
struct Fetch {
  // The status of the last answer, after any redirects.
  long status = 0;
  // Empty when the server announced no length.
  std::optional<uint64_t> length;
};

using Sink = std::function<Result<void>(std::span<const uint8_t>, std::optional<uint64_t> length)>;

// A transfer that must average at least `bytes_per_second` once `grace` has
// passed since it began.
struct MinimumRate {
  // Until this much time has passed no average is judged, so a slow connection setup does not end
  // the transfer.
  std::chrono::milliseconds grace;
  uint64_t bytes_per_second;
};

// Blocks until the transfer ends. A sink or rate error takes precedence over curl's own. A
// `total_timeout` of zero sets no overall limit, but the connect and stall limits still apply.
Result<Fetch> http_get(const std::string& url, const UpdaterSettings& s, std::chrono::milliseconds total_timeout,
                       const Sink& sink, std::optional<MinimumRate> rate = std::nullopt) {
  curl_ready();
  CURL* h = curl_easy_init();
  if (!h) return fail(ErrorKind::Other, "the HTTP client could not be created");
  // Shared by both callbacks through their void pointer. It lives on this stack frame, which is
  // enough because curl_easy_perform calls them only before it returns.
  struct Ctx {
    CURL* h;
    const Sink* sink;
    std::optional<Error> error;
    std::optional<uint64_t> length;
    bool length_read = false;
    std::optional<MinimumRate> rate;
    std::chrono::steady_clock::time_point began;
  } ctx{h, &sink, std::nullopt, std::nullopt, false, rate, std::chrono::steady_clock::now()};
  // Called at least once a second, data or not.
  auto progress = +[](void* p, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) -> int {
    auto* c = static_cast<Ctx*>(p);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c->began);
    if (!c->rate || elapsed <= c->rate->grace) return 0;
    auto ms = static_cast<uint64_t>(elapsed.count());
    // Compares bytes/ms with the rate without dividing. At 1000 bytes a second and 10000 ms, 10000
    // bytes give 10000000 on both sides and pass, while 9999 bytes fail.
    if (static_cast<uint64_t>(now) * 1000 >= c->rate->bytes_per_second * ms) return 0;
    c->error = Error(ErrorKind::TimedOut, "the download averaged less than " + std::to_string(c->rate->bytes_per_second) +
                                              " bytes a second (" + std::to_string(now) + " bytes in " +
                                              std::to_string(ms) + " ms)");
    // A nonzero result makes curl abort. The reason is already in `error`, since curl itself would
    // only report an abort by callback.
    return 1;
  };
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. curl passes 1 as the third-to-last argument's neighbour `size_t`, so `n` is the number
  // of bytes.
  auto write = +[](char* data, size_t, size_t n, void* p) -> size_t {
    auto* c = static_cast<Ctx*>(p);
    // The length is asked for at the first block, when the headers have been read, and kept for
    // the later ones. curl reports -1 for an unknown length, which leaves it empty.
    if (!c->length_read) {
      curl_off_t len = -1;
      if (curl_easy_getinfo(c->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
        c->length = static_cast<uint64_t>(len);
      c->length_read = true;
    }
    auto r = (*c->sink)(std::span(reinterpret_cast<const uint8_t*>(data), n), c->length);
    if (!r) {
      c->error = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
    // Anything other than the full count would make curl treat the block as a write failure.
    return n;
  };
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // https only, for the first request and for every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Without this a redirect could be followed to a scheme that require_https never saw.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(s.limits.max_redirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host in the URL. Checking the issuer alone
  // would accept a valid certificate of another host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Replaces curl's default CA file for this transfer.
  if (s.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file->c_str());
  // Keeps curl from using signals for its timeouts, which is not sound in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.limits.connect_timeout.count()));
  if (total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Counted in whole seconds, where 0 would mean curl's default instead of a short limit. So 500
  // ms divides to 0 and is raised to 1, and 1500 ms becomes 1.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, static_cast<long>(s.limits.stall_timeout.count() / 1000)));
  // The temporary string may die after this statement because curl copies string options.
  curl_easy_setopt(h, CURLOPT_USERAGENT, ("linkrill-updater/" + s.current_version).c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  if (rate) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    // curl calls the progress function only when this is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // curl keeps only the pointer, so the buffer must live for as long as the handle uses it.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Fail on an error status before any body reaches the sink.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  CURLcode rc = curl_easy_perform(h);
  Fetch f;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_off_t len = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
    f.length = static_cast<uint64_t>(len);
  curl_easy_cleanup(h);
  // Checked before `rc`, because curl's code for a refused block or an abort says nothing about
  // the cause.
  if (ctx.error) return fail(std::move(*ctx.error));
  if (rc != CURLE_OK) {
    // curl does not fill the buffer for every failure, so the general text for the code stands in.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A partial file means that the connection ended before the announced length arrived. It gets
    // its own kind, apart from other network failures.
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut
                : rc == CURLE_PARTIAL_FILE     ? ErrorKind::UnexpectedEof
                : rc == CURLE_UNSUPPORTED_PROTOCOL ? ErrorKind::InvalidInput
                                                   : ErrorKind::Io;
    return fail(kind, url + ": " + text);
  }
  // FAILONERROR covers 400 and above. This also refuses what it lets through, such as a 3xx answer
  // that names no place to go.
  if (f.status < 200 || f.status > 299)
    return fail(ErrorKind::InvalidData, url + ": HTTP status " + std::to_string(f.status));
  return f;
}

// The pointer points into `obj` and is valid only while that document lives unchanged.
const json* field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing field and an explicit null both give an empty optional. Any other type than a string
// is an error.
Result<std::optional<std::string>> optional_text(const json& obj, std::string_view key) {
  auto* v = field(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(ErrorKind::InvalidData, "manifest field `" + std::string(key) + "` must be a string");
  return std::optional<std::string>(v->get<std::string>());
}

// Only presence and type are checked, so an empty string passes. `where` names the enclosing
// object in the messages.
Result<std::string> required_text(const json& obj, std::string_view key, std::string_view where) {
  auto* v = field(obj, key);
  if (!v) return fail(ErrorKind::InvalidData, std::string(where) + " lacks `" + std::string(key) + "`");
  if (!v->is_string()) return fail(ErrorKind::InvalidData, std::string(where) + " field `" + std::string(key) + "` must be a string");
  return v->get<std::string>();
}

// What a staged package beside `target` is named before its process id.
std::string package_prefix(const fs::path& target) { return "." + target.filename().string() + ".update-"; }

// What record_start saw at startup. `exe` stays empty if the link could not be read or
// record_start was not called. The mutex guards both fields.
struct StartRecord {
  std::mutex mutex;
  std::optional<fs::path> exe;
  std::vector<std::string> args;
};
StartRecord& start_record() {
  static StartRecord r;
  return r;
}

}  // namespace

// Accepts every scheme, not just https, so build_updater can skip text that is no URL yet refuse a
// URL with the wrong scheme.
bool parses_as_url(std::string_view text) { return url_scheme(text).has_value(); }

// Fails on the first missing or mistyped field. The version is read before the platform entry, but
// a failure later on discards it, which is why check_blocking reads it again.
Result<Release> parse_manifest(std::string_view text, std::string_view platform_key) {
  auto doc = parse_strict_json(text);
  if (!doc) return fail(doc.error().context("the release manifest is not valid JSON"));
  const json& root = *doc;
  if (!root.is_object()) return fail(ErrorKind::InvalidData, "the release manifest is not a JSON object");
  Release r;
  LR_TRY_ASSIGN(r.version, required_text(root, "version", "the release manifest"));
  {
    // A leading "v" is common in release tags.
    std::string_view v = r.version;
    if (v.starts_with('v')) v.remove_prefix(1);
    LR_TRY(parse_version(v));
    // `v` points into r.version, so a separate string is built first and then assigned. "v3.1.0"
    // is stored as "3.1.0", the text that check_claim later compares with the signed version.
    r.version = std::string(v);
  }
  LR_TRY_ASSIGN(r.notes, optional_text(root, "notes"));
  LR_TRY_ASSIGN(r.pub_date, optional_text(root, "pub_date"));
  auto* platforms = field(root, "platforms");
  if (!platforms || !platforms->is_object())
    return fail(ErrorKind::InvalidData, "the release manifest lacks a `platforms` object");
  auto* entry = field(*platforms, platform_key);
  // A kind of its own: the manifest is well formed but offers nothing for this platform.
  if (!entry) return fail(ErrorKind::NotFound, "the release has no package for " + std::string(platform_key));
  if (!entry->is_object()) return fail(ErrorKind::InvalidData, "the release's package entry is not an object");
  LR_TRY_ASSIGN(r.url, required_text(*entry, "url", "the release's package entry"));
  LR_TRY_ASSIGN(r.signature, required_text(*entry, "signature", "the release's package entry"));
  return r;
}

// All settings are checked here without network access, so an Updater that exists has at least one
// https endpoint, a program name, a parsed key and a parsed current version.
Result<Updater> Updater::build(UpdaterSettings settings, std::vector<std::string> endpoints) {
  if (endpoints.empty()) return fail(ErrorKind::InvalidInput, "no update endpoint");
  for (const auto& e : endpoints) LR_TRY(require_https(e, "update endpoint"));
  if (settings.program.empty()) return fail(ErrorKind::InvalidInput, "the updater names no program");
  Updater u;
  LR_TRY_ASSIGN(u.key_, parse_public_key(settings.public_key));
  LR_TRY_ASSIGN(u.current_, parse_version(settings.current_version));
  // Moved only after the key and the version have been parsed from it.
  u.settings_ = std::move(settings);
  u.endpoints_ = std::move(endpoints);
  return u;
}

// Blocking jobs capture only pointers: g++ 12 mishandles closures with
// owning members handed to coroutines. The updater and the arguments live in
// the awaiting caller.
Task<Result<std::optional<Release>>> Updater::check() const {
  co_return co_await spawn_blocking([this] { return check_blocking(); });
}

// Tries the endpoints in order. A failed transfer or unusable manifest moves on to the next, but
// the first usable answer decides, even if it is "no update"; later endpoints are then not asked.
Result<std::optional<Release>> Updater::check_blocking() const {
  const Updater& self = *this;
  {
    // Each path that goes on to the next endpoint sets this, and build refuses an empty list, so
    // it holds an error when the loop runs out.
    std::optional<Error> last;
    for (const auto& endpoint : self.endpoints_) {
      std::string body;
      auto got = http_get(endpoint, self.settings_, self.settings_.limits.manifest_timeout,
                          [&](std::span<const uint8_t> bytes, std::optional<uint64_t> length) -> Result<void> {
                            auto cap = self.settings_.limits.max_manifest_bytes;
                            // The announced length refuses a large body at its first block. The
                            // running sum covers answers that announce no length.
                            if ((length && *length > cap) || body.size() + bytes.size() > cap)
                              return fail(ErrorKind::InvalidData,
                                          "the release manifest is larger than " + std::to_string(cap) + " bytes");
                            body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                            return {};
                          });
      if (!got) {
        last = got.error();
        continue;
      }
      // A server may answer 204 without a body to say there is no update; parsing the empty body
      // would fail.
      if (got->status == 204) return std::optional<Release>();
      auto release = parse_manifest(body, self.settings_.platform_key);
      // A manifest that is not newer needs no package entry.
      if (!release) {
        // Running 3.1.0, a manifest for 3.1.0 without this platform makes parse_manifest fail, yet
        // the comparison gives 0 and the answer is "no update". If the version is newer or
        // unreadable, the original error stands.
        if (auto doc = parse_strict_json(body); doc && doc->is_object()) {
          if (auto v = doc->find("version"); v != doc->end() && v->is_string()) {
            std::string_view t = v->get_ref<const std::string&>();
            if (t.starts_with('v')) t.remove_prefix(1);
            if (auto ver = parse_version(t); ver && compare_versions(*ver, self.current_) <= 0)
              return std::optional<Release>();
          }
        }
        last = release.error().context(endpoint);
        continue;
      }
      // Cannot fail, because parse_manifest has already parsed this same text.
      auto ver = parse_version(release->version);
      if (compare_versions(*ver, self.current_) <= 0) return std::optional<Release>();
      return std::optional<Release>(std::move(*release));
    }
    return fail(std::move(*last));
  }
}

// `progress` is called from within the blocking job, so it must not rely on running in the
// awaiting coroutine.
Task<Result<StagedPackage>> Updater::download(const Release& release, ProgressFn progress) const {
  const Release* r = &release;
  const ProgressFn* p = &progress;
  co_return co_await spawn_blocking([this, r, p] { return download_blocking(*r, *p); });
}

// Everything that can be judged from the manifest is refused before a file is created or a byte is
// fetched. The package is then written and hashed in one pass, and a StagedPackage is returned
// only after the signature over that hash has been verified.
Result<StagedPackage> Updater::download_blocking(const Release& release, const ProgressFn& progress) const {
  const Updater& self = *this;
  {
    LR_TRY(require_https(release.url, "package URL"));
    LR_TRY_ASSIGN(auto sig, parse_signature(release.signature));
    // The manifest itself is unsigned: what counts is what the signature
    // vouches for. Its own signature is checked with the package's below.
    LR_TRY(check_claim(sig, release));
    fs::path target;
    if (self.settings_.target) {
      target = *self.settings_.target;
    } else {
      LR_TRY_ASSIGN(target, start_path());
    }
    remove_stale_packages(target);
    // In the target's own folder, so that install can rename it within one file system. The
    // process id lets remove_stale_packages tell whether its writer still runs.
    auto temp = target.parent_path() / (package_prefix(target) + std::to_string(::getpid()));
    // O_EXCL refuses any existing file or link of that name. A second download for the same target
    // therefore fails while this process still has one staged. Mode 0600 keeps others out until
    // install sets the final mode.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail(Error::from_errno(errno, "cannot create " + temp.string()));
    // From here on the staged file removes itself on every failure.
    StagedPackage staged(temp, target);
    crypto_generichash_state state;
    // An unkeyed BLAKE2b hash of 64 bytes. The final call below must ask for the same size.
    crypto_generichash_init(&state, nullptr, 0, 64);
    uint64_t received = 0;
    auto cap = self.settings_.limits.max_package_bytes;
    auto got = http_get(release.url, self.settings_, self.settings_.limits.download_timeout,
                        [&](std::span<const uint8_t> bytes, std::optional<uint64_t> length) -> Result<void> {
                          if (length && *length > cap)
                            return fail(ErrorKind::InvalidData, "the package announces " + std::to_string(*length) +
                                                                    " bytes, more than the limit of " +
                                                                    std::to_string(cap));
                          // Checked before writing, so the file never grows past the bound. With
                          // no length, a cap of 100 and 90 bytes received, a block of 20 would
                          // make 110 and is refused.
                          if (received + bytes.size() > (length ? *length : cap))
                            return fail(ErrorKind::InvalidData,
                                        length ? "the package is longer than announced"
                                               : "the package is larger than " + std::to_string(cap) + " bytes");
                          // write may take only part of a block or be interrupted by a signal, so
                          // it goes on from `off` until the block is complete.
                          for (size_t off = 0; off < bytes.size();) {
                            auto n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
                            if (n < 0 && errno == EINTR) continue;
                            if (n <= 0) return fail(Error::from_errno(errno, "cannot write " + temp.string()));
                            off += static_cast<size_t>(n);
                          }
                          // Hashes the same block that was just written, in the same order, so the
                          // package need not be read again for the signature check.
                          crypto_generichash_update(&state, bytes.data(), bytes.size());
                          received += bytes.size();
                          // Reports the total so far, after the block is on file. `length` is
                          // empty when the server gave none, so a percentage is not always
                          // possible.
                          if (progress) progress(received, length);
                          return {};
                        },
                        MinimumRate{self.settings_.limits.rate_grace, self.settings_.limits.min_average_rate});
    if (!got) return fail(std::move(got).error());
    if (got->status == 204 || received == 0) return fail(ErrorKind::UnexpectedEof, "the package is empty");
    if (got->length && received != *got->length)
      return fail(ErrorKind::UnexpectedEof, "the package ended after " + std::to_string(received) + " of " +
                                                std::to_string(*got->length) + " bytes");
    std::array<uint8_t, 64> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    // Until this passes the file is just unverified bytes. On failure the return destroys
    // `staged`, which deletes it.
    LR_TRY(verify_signature(self.key_, sig, digest));
    if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno, "cannot flush " + temp.string()));
    return staged;
  }
}

// Ties the signed statement to this program, this platform and the offered version. If the
// manifest offers 3.2.0 but the package is signed as 3.0.0, the texts differ and it is refused. If
// both say 3.0.0 while 3.0.6 runs, the last comparison refuses it.
Result<void> Updater::check_claim(const Signature& sig, const Release& release) const {
  LR_TRY_ASSIGN(auto claim, parse_release_claim(sig.trusted_comment));
  ReleaseClaim ours{settings_.program, settings_.platform_key, release.version};
  auto refused = [&](const std::string& why) {
    return fail(ErrorKind::InvalidData,
                "the package is signed as \"" + release_claim_text(claim) + "\", " + why);
  };
  if (claim.program != ours.program) return refused("not for " + ours.program);
  if (claim.platform != ours.platform) return refused("not for " + ours.platform);
  if (claim.version != ours.version) return refused("not as the offered version " + ours.version);
  LR_TRY_ASSIGN(auto offered, parse_version(claim.version));
  if (compare_versions(offered, current_) <= 0)
    return refused("which is not newer than the running version " + settings_.current_version);
  return {};
}

// `temp_` is empty once install has succeeded, and then there is nothing to delete. Errors are
// ignored, as a destructor has no way to report them.
StagedPackage::~StagedPackage() {
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

// Callable only on an rvalue, since it uses the package up. If a step before or at the rename
// fails, the target is untouched and `temp_` stays set, so the destructor still removes the file.
Result<void> StagedPackage::install() && {
  if (temp_.empty()) return fail(ErrorKind::InvalidInput, "the package was already installed");
  struct stat st{};
  mode_t mode = 0755;
  // An existing program keeps its permissions: the mask drops the file type, so 0100755 becomes
  // 0755. A new target gets 0755.
  if (::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  {
    Fd fd(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno, "cannot open " + temp_.string()));
    // Done before the rename, so the target is at no moment a file that cannot be executed.
    if (::fchmod(fd.get(), mode) != 0) return fail(Error::from_errno(errno, "cannot set the mode of " + temp_.string()));
    if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno, "cannot flush " + temp_.string()));
  }
  // rename swaps the file in one step: others see either the old program or the new one. A process
  // running the old one keeps its open file.
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return fail(Error::from_errno(errno, "cannot replace " + target_.string()));
  temp_.clear();
  // The rename itself survives a power cut only once the folder is flushed.
  Fd dir(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new program is already in place here, so a failed flush does not turn the installation
  // into an error.
  if (dir) ::fsync(dir.get());
  return {};
}

// Call this at startup, before any installation. Once the running file has been replaced, Linux
// shows the link with " (deleted)" appended, which is no longer a usable path.
void record_start(int argc, char** argv) {
  auto& r = start_record();
  std::lock_guard lock(r.mutex);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) r.exe = exe;
  r.args.assign(argv, argv + argc);
  // The lock is still held here, which works because remove_stale_packages does not take it.
  if (r.exe) remove_stale_packages(*r.exe);
}

// For a target named corbel_gui it looks for names like ".corbel_gui.update-4711" and deletes
// those whose process 4711 no longer exists. Errors while listing the folder end the search
// silently.
void remove_stale_packages(const fs::path& target) {
  const std::string prefix = package_prefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    // Other names with the same prefix are left alone. At most ten digits also means that stoll
    // cannot overflow.
    if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    // kill with signal 0 sends nothing and only tests whether the process exists. Any failure but
    // ESRCH, such as lacking permission, counts as alive, so the file stays.
    const long long pid = std::stoll(digits);
    // One that another download of ours is still writing stays.
    if (pid == ::getpid() || pid > INT32_MAX || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    std::error_code e;
    // symlink_status does not follow links, so only a regular file of that name is deleted.
    if (it->symlink_status(e).type() == fs::file_type::regular) fs::remove(it->path(), e);
  }
}

// Prefers the path recorded at startup and reads the link only when there is none.
Result<fs::path> start_path() {
  auto& r = start_record();
  {
    std::lock_guard lock(r.mutex);
    if (r.exe) return *r.exe;
  }
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_error_code(ec, "cannot find the running program"));
  return exe;
}

// Returns only on failure. On success execv replaces the process image under the same process id,
// without running destructors, so anything that must be saved has to be saved before.
Result<void> restart_program() {
  LR_TRY_ASSIGN(auto exe, start_path());
  std::vector<std::string> args;
  {
    auto& r = start_record();
    std::lock_guard lock(r.mutex);
    args = r.args;
  }
  // Without a recorded start, the program still gets its own path as argument zero.
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must not change from here until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  return fail(Error::from_errno(errno, "cannot restart " + exe.string()));
}

// The base loses its trailing slashes, so `manifest_path` must bring its own leading one: a base
// ending in "/updates/" and "/latest.json" give "/updates/latest.json".
UpdaterSettings configured_settings(std::string_view program, std::string_view manifest_path,
                                    std::string_view version) {
  UpdaterSettings s;
  s.program = std::string(program);
  std::string base = LINKRILL_UPDATE_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  s.manifest_url = base + std::string(manifest_path);
  s.public_key = LINKRILL_UPDATE_PUBLIC_KEY;
  s.current_version = std::string(version);
  return s;
}

// Entries that are no URL, blank ones included, are skipped, but a single URL that is not https
// refuses the whole list. The manifest address from the settings is used only when no entry
// remains.
Outcome<Updater> build_updater(const UpdaterSettings& settings, const std::vector<std::string>& update_servers) {
  std::vector<std::string> endpoints;
  for (const auto& entry : update_servers) {
    std::string_view t = entry;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (parses_as_url(t)) endpoints.emplace_back(t);
  }
  if (!endpoints.empty()) {
    for (const auto& e : endpoints)
      if (auto ok = require_https(e, "update endpoint"); !ok)
        return std::unexpected("更新服务器地址无效: " + ok.error().message());
  } else {
    // Not checked here, because Updater::build applies the same https rule to it.
    endpoints.push_back(settings.manifest_url);
  }
  auto built = Updater::build(settings, std::move(endpoints));
  if (!built) return std::unexpected("初始化更新组件失败: " + built.error().message());
  return std::move(*built);
}

// `build` runs before the first suspension. The updater it returns lives in this coroutine's
// frame, so the pointer that check hands to its blocking job stays valid across the await.
Task<Outcome<std::optional<UpdateNotes>>> check_for_update(BuildFn build) {
  auto updater = build();
  if (!updater) co_return std::unexpected(updater.error());
  auto found = co_await updater->check();
  if (!found) co_return std::unexpected("检查更新失败: " + found.error().message());
  // An empty optional means the check succeeded and found nothing newer, as opposed to an error.
  if (!*found) co_return std::optional<UpdateNotes>();
  co_return std::optional<UpdateNotes>(UpdateNotes{(*found)->version, (*found)->notes});
}

}  // namespace linkrill::platform::updater
