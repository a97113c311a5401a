/*
 * Turns one Request into one libcurl transfer and hands the answer to a ResponseSink.
 * CurlTransport passes its settings to curlSend, which gets the library from loadCurl, takes an
 * easy handle from the process-wide HandlePool, sets its options and blocks in easy_perform.
 * Meanwhile the callbacks (onHeader, onWrite, onRead, onSeek, onProgress) work on one Transfer on
 * curlSend's stack, which also records the errors they meet. The handle goes back to the pool
 * before the outcome is sorted into an error kind. Upload builds a file request on top of
 * whichever Transport it is given.
 */
#include "api/transport.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/truststore.h"
#include "api/url.h"
#include "util/dlsym.h"
#include "util/strings.h"

namespace quorvel::api {

namespace {

using Clock = std::chrono::steady_clock;
using util::ResolveSymbol;

// ---- libcurl, loaded on first use -------------------------------------------

struct CurlAPI {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The outcome of the one load attempt. The pointers in `api` may be called only when `error` is
// empty; after a failure some of them can still be null.
struct Loaded {
  CurlAPI api{};
  std::string error;  // set when loading failed
};

// Set as the last step of a successful load, so CloseIdleConnections can tell whether there is a
// library to talk to without loading it.
std::atomic<bool> curlReady{false};

// Runs the load once per process, and threads that arrive meanwhile wait for it in call_once. A
// failure is kept too: later calls return the same error and do not try again.
const Loaded& loadCurl() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      loaded.error = std::string("failed to load libcurl.so.4: ") + (why ? why : "unknown error");
      return;
    }
    CurlAPI& a = loaded.api;
    // The chain stops at the first function that cannot be resolved.
    bool ok = ResolveSymbol(lib, "curl_global_init", a.global_init) &&
              ResolveSymbol(lib, "curl_easy_init", a.easy_init) &&
              ResolveSymbol(lib, "curl_easy_setopt", a.easy_setopt) &&
              ResolveSymbol(lib, "curl_easy_perform", a.easy_perform) &&
              ResolveSymbol(lib, "curl_easy_getinfo", a.easy_getinfo) &&
              ResolveSymbol(lib, "curl_easy_cleanup", a.easy_cleanup) &&
              ResolveSymbol(lib, "curl_easy_reset", a.easy_reset) &&
              ResolveSymbol(lib, "curl_easy_strerror", a.easy_strerror) &&
              ResolveSymbol(lib, "curl_slist_append", a.slist_append) &&
              ResolveSymbol(lib, "curl_slist_free_all", a.slist_free_all);
    if (!ok) {
      loaded.error = "failed to load libcurl.so.4: a required function is missing";
      return;
    }
    // Must succeed before the first easy_init. easy_strerror is already resolved here, so the
    // failure can be put into words.
    CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      loaded.error = std::string("failed to initialise libcurl: ") + a.easy_strerror(rc);
      return;
    }
    curlReady = true;
  });
  return loaded;
}

// Idle easy handles. A handle keeps its connection cache across
// curl_easy_reset, so taking the most recently used one reuses its
// connection.
class HandlePool {
 public:
  // Keeps a reference, so the function table must outlive the pool.
  explicit HandlePool(const CurlAPI& api) : api_(api) {}
  ~HandlePool() {
    for (CURL* h : idle_) api_.easy_cleanup(h);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // Gives the caller sole use of a handle until Give. A new handle is created outside the lock,
  // and the result is null when libcurl cannot create one.
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return api_.easy_init();
  }
  // Swaps the list out under the lock and closes the handles after releasing it, so closing
  // connections does not hold up Take or Give. Handles in use by a transfer are not in the list
  // and are left alone.
  void CloseIdle() {
    std::vector<CURL*> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle.swap(idle_);
    }
    for (CURL* h : idle) api_.easy_cleanup(h);
  }
  // The reset comes first because the options still point into the finished request (error buffer,
  // Transfer, header list); a pooled handle must not keep those pointers. With eight handles
  // already idle, a ninth is closed together with its connections.
  void Give(CURL* h) {
    api_.easy_reset(h);
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    api_.easy_cleanup(h);
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  const CurlAPI& api_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// The table passed in comes from loadCurl's static, which is complete before this pool is built
// and is therefore destroyed after it. The destructor can still call easy_cleanup.
HandlePool& pool(const CurlAPI& api) {
  static HandlePool p(api);
  return p;
}

// ---- one transfer ---------------------------------------------------------------

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whole seconds print as seconds: 120000 ms gives "120s", 1500 ms gives "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// What the callbacks of one request share. libcurl holds a raw pointer to it, so it has to stay in
// place until Give resets the handle.
struct Transfer {
  const CurlAPI* api = nullptr;
  CURL* h = nullptr;
  const Context* ctx = nullptr;
  ResponseSink* sink = nullptr;
  // An error from OnHead or OnBody, kept here because libcurl itself would report just a failed
  // write.
  Error sinkErr;

  // Headers of the answer being received (reset at every status line, so
  // after redirects they are the final answer's).
  ResponseHead seen;
  // Set before OnHead runs, so a sink that fails there is not called a second time.
  bool headDone = false;
  // The copy of `seen` given to the sink and returned by curlSend. Trailer lines that arrive after
  // the body still change `seen`, but not this.
  ResponseHead head;

  // Body read from a file.
  int fd = -1;
  // Where the body begins in the file, which need not be offset 0; onSeek counts from here.
  off_t fdStart = 0;
  int64_t length = -1;  // -1: to end of file
  // Body bytes read so far, counted from fdStart.
  int64_t sent = 0;
  Error readErr;

  // Called by onWrite for each chunk and by curlSend after a successful transfer; the first call
  // does the work and the others return no error. It needs the handle for the status and the final
  // URL, so it must run before Give.
  Error deliverHead() {
    if (headDone) return {};
    headDone = true;
    long code = 0;
    api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // The string belongs to the handle, hence the copy into head.url.
    char* url = nullptr;
    api->easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
    head = seen;
    head.status = static_cast<int>(code);
    head.url = url ? url : "";
    return sink->OnHead(head);
  }
};

// A decimal count of digits only; -1 for anything else.
int64_t parseCount(std::string_view v) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "bytes <first>-<last>/<total or *>"; anything else leaves the head as it is.
void parseContentRange(std::string_view v, ResponseHead& head) {
  if (v.substr(0, 6) != "bytes ") return;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return;
  // For "100-199/500" the dash is at 3 and the slash at 7, which gives first 100, last 199 and
  // total 500.
  int64_t first = parseCount(v.substr(0, dash));
  int64_t last = parseCount(v.substr(dash + 1, slash - dash - 1));
  std::string_view totalText = v.substr(slash + 1);
  int64_t total = totalText == "*" ? -1 : parseCount(totalText);
  // An unreadable total is -1 and fails `total <= last`, while "*" skips that test and stays -1.
  // "0-9/9" is refused because byte 9 needs a total of at least 10.
  if (first < 0 || last < first || (totalText != "*" && total <= last)) return;
  head.rangeFirst = first;
  head.rangeTotal = total;
}

// libcurl calls this with one complete header line at a time. Returning anything but `len` would
// abort the transfer, so lines of no interest return it as well.
size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  std::string_view line(data, len);
  // A status line starts a new answer. Headers of a redirect or an interim 1xx answer are dropped
  // here so that they do not leak into the final head.
  if (line.substr(0, 5) == "HTTP/") {
    t->seen = ResponseHead{};
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and leaves here.
  if (colon == std::string_view::npos) return len;
  // Header names are case-insensitive, so they are compared in lower case.
  std::string name = util::ToLower(trimBlanks(line.substr(0, colon)));
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (name == "content-type") {
    t->seen.contentType = std::string(value);
  } else if (name == "content-length") {
    t->seen.contentLength = parseCount(value);
  } else if (name == "retry-after") {
    t->seen.retryAfter = std::string(value);
  } else if (name == "etag") {
    t->seen.etag = std::string(value);
  } else if (name == "last-modified") {
    t->seen.lastModified = std::string(value);
  } else if (name == "content-range") {
    parseContentRange(value, t->seen);
  }
  return len;
}

// Passes a body chunk to the sink, with the head ahead of the first one. On a sink error it stores
// the error and aborts; curlSend later returns the stored error in place of libcurl's code.
size_t onWrite(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (Error e = t->deliverHead()) {
    t->sinkErr = e;
    return CURL_WRITEFUNC_ERROR;
  }
  // For an empty chunk 0 equals the length, so libcurl takes it as success. The head has been
  // delivered by then.
  if (len == 0) return 0;
  if (Error e = t->sink->OnBody(std::string_view(data, len))) {
    t->sinkErr = e;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Fills libcurl's upload buffer from the file. Returning 0 ends the body, so a short file of known
// length has to abort instead.
size_t onRead(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t want = size * n;
  // Stops at the promised length even if the file goes on: with length 10 and 8 bytes sent, at
  // most 2 more are read.
  if (t->length >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), t->length - t->sent));
  if (want == 0) return 0;
  ssize_t got;
  // A signal can interrupt read before any data arrives; that is no failure, so the call is
  // repeated.
  do {
    got = ::read(t->fd, buf, want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    t->readErr = Error(std::string("read body: ") + std::strerror(errno));
    return CURL_READFUNC_ABORT;
  }
  // End of file before `length` bytes contradicts the announced Content-Length. With length -1 the
  // same result is the normal end and falls through to return 0.
  if (got == 0 && t->length >= 0) {
    t->readErr = Error("unexpected end of file after " + std::to_string(t->sent) + " of " +
                       std::to_string(t->length) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  t->sent += got;
  return static_cast<size_t>(got);
}

// A redirect that keeps the body (307, 308) sends the file again.
int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  // Offsets are relative to the body: with fdStart 100, offset 0 seeks to byte 100 of the file. A
  // pipe cannot seek, and libcurl is told so.
  if (::lseek(t->fd, t->fdStart + static_cast<off_t>(offset), SEEK_SET) < 0) return CURL_SEEKFUNC_CANTSEEK;
  // Has to follow the file position, or onRead would think the body was already sent and end it at
  // once.
  t->sent = offset;
  return CURL_SEEKFUNC_OK;
}

// A nonzero result makes libcurl abort the transfer; curlSend then finds the context canceled and
// reports that.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->ctx->Canceled() ? 1 : 0;
}

// no_proxy as the environment gives it, plus the loopback names: a request
// to this machine never goes through a proxy.
std::string noProxyList(const NetworkSettings& net) {
  std::string list = net.noProxy;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// `name` must be given in lower case, since only the header's side is lowered.
bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    auto colon = h.find(':');
    if (colon != std::string::npos && util::ToLower(trimBlanks(std::string_view(h).substr(0, colon))) == name) {
      return true;
    }
  }
  return false;
}

// The URL is named without its userinfo and query: error texts reach
// documents, and a storage address's query holds its signature.
Error transportError(const Request& req, const std::string& reason, const char* kind) {
  return Error(req.method + " " + RedactURL(req.url, /*dropQuery=*/true) + ": " + reason, kind);
}

// Failures of the connection that may pass on their own.
bool transientCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // In curlSend this is mostly the connect limit running out; stalls and the whole-request
    // limits are recognised before this function is asked.
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    // A failed name lookup or a rejected certificate, for example, ends up here and is not marked
    // as transient.
    default:
      return false;
  }
}

// Adds the fields a retry reads. A false flag leaves its field out rather than setting it to "0".
Error marked(Error e, bool transient, bool refused = false) {
  if (transient) e.fields[kTransientField] = "1";
  if (refused) e.fields[kRefusedField] = "1";
  return e;
}

// Performs the whole request on the calling thread, in this order: check the context, get library
// and handle, set options, transfer, return the handle, classify the outcome.
Result<ResponseHead> curlSend(const Context& ctx, const Request& req, ResponseSink& sink,
                              const NetworkSettings& net) {
  // Checked before the library is loaded, so a dead context costs nothing. When it is both
  // canceled and expired, it counts as canceled.
  if (ctx.Canceled()) return transportError(req, "context canceled", kCanceledKind);
  if (ctx.Expired()) return transportError(req, "context deadline exceeded", kDeadlineKind);

  const Loaded& loaded = loadCurl();
  if (!loaded.error.empty()) return transportError(req, loaded.error, kTransportKind);
  const CurlAPI& api = loaded.api;
  HandlePool& handles = pool(api);
  // From the null check on there is no return before Give; an added early return would leak the
  // handle and the header list.
  CURL* h = handles.Take();
  if (!h) return transportError(req, "failed to create a libcurl handle", kTransportKind);

  Transfer t;
  t.api = &api;
  t.h = h;
  t.ctx = &ctx;
  t.sink = &sink;

  // Time limits: the overall one and the context's deadline, whichever ends
  // first, become libcurl's whole-request limit.
  auto start = Clock::now();
  // 0 means no limit, here and for libcurl.
  long timeoutMs = 0;
  bool deadlineBinds = false;
  if (req.limits.overall.count() > 0) timeoutMs = static_cast<long>(req.limits.overall.count());
  if (ctx.deadline) {
    // Rounded up so that libcurl does not stop before the deadline: 1.2 ms left becomes 2.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - start).count();
    // The deadline may have passed since the check at the top. A value of 0 would switch the limit
    // off, so at least 1 ms is set.
    left = std::max<long long>(left, 1);
    // With an overall limit of 60000 ms and 5000 ms to the deadline, 5000 is used and the deadline
    // binds; with 90000 ms left, 60000 stays. On a tie the deadline is the one reported.
    if (timeoutMs == 0 || left <= timeoutMs) {
      timeoutMs = static_cast<long>(left);
      deadlineBinds = true;
    }
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = api.slist_append(headers, line.c_str());
  // libcurl's defaults that we do not want on the wire.
  headers = api.slist_append(headers, "Accept:");
  // A name with a colon and no value makes libcurl leave that header out. With Expect left in,
  // libcurl could hold back a larger body while waiting for a 100 answer.
  headers = api.slist_append(headers, "Expect:");

  // easy_setopt is variadic and converts nothing, so each value must have the exact type the
  // option expects: long constants need their L, and sizes are cast to curl_off_t.
  auto set = [&](CURLoption opt, auto value) { api.easy_setopt(h, opt, value); };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  std::string noProxy = noProxyList(net);
  set(CURLOPT_NOPROXY, noProxy.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // The trust store (truststore.h): an empty location is switched off, so
  // SSL_CERT_FILE alone or SSL_CERT_DIR alone replaces the system store
  // rather than adding to it. Peer and host verification stay libcurl's
  // default (on) and are never changed.
  const TrustStore trust = TrustStoreFor(net.certFile, net.certDir);
  if (!trust.useDefault) {
    set(CURLOPT_CAINFO, trust.caFile.empty() ? static_cast<const char*>(nullptr) : trust.caFile.c_str());
    set(CURLOPT_CAPATH, trust.caPath.empty() ? static_cast<const char*>(nullptr) : trust.caPath.c_str());
  }
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // A request that is not safe to repeat goes out on a connection of its
  // own: on a reused connection that the peer had closed, libcurl would send
  // it a second time by itself when no answer came, and the first copy may
  // already have started the work.
  if (!isSafeMethod(req.method)) set(CURLOPT_FRESH_CONNECT, 1L);
  // Covers connecting, redirects and body together.
  if (timeoutMs > 0) set(CURLOPT_TIMEOUT_MS, timeoutMs);
  // Less than 1 byte per second over this many seconds counts as a stall.
  if (req.limits.stall.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.limits.stall.count()));
    set(CURLOPT_BUFFERSIZE, 256L * 1024);
  }
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, onWrite);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  // Without a cancel source the progress callback would have nothing to check, so it stays off.
  if (ctx.cancel) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  }

  // A body (even an empty POST body) goes out with the caller's Content-Type
  // or none, never libcurl's form type.
  bool withBody = req.hasBody || req.bodyFd >= 0 || req.method == "POST" || req.method == "PUT" ||
                  req.method == "PATCH";
  if (withBody && !hasHeader(req.headers, "content-type")) {
    headers = api.slist_append(headers, "Content-Type:");
  }
  if (req.bodyFd >= 0) {
    t.fd = req.bodyFd;
    t.length = req.bodyLength;
    // The current position is the start of the body. Where it cannot be asked for, as on a pipe, 0
    // stands in and a later onSeek fails by itself.
    t.fdStart = ::lseek(req.bodyFd, 0, SEEK_CUR);
    if (t.fdStart < 0) t.fdStart = 0;
    set(CURLOPT_READFUNCTION, onRead);
    set(CURLOPT_READDATA, static_cast<void*>(&t));
    set(CURLOPT_SEEKFUNCTION, onSeek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
    // Large reads keep a file upload to few system calls and callbacks.
    set(CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
    // CURLOPT_UPLOAD makes the request a PUT. For a size of -1 libcurl chooses chunked encoding
    // itself, while the POST branch has to ask for it with a header.
    if (req.method == "PUT") {
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    } else {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
      if (req.bodyLength < 0) headers = api.slist_append(headers, "Transfer-Encoding: chunked");
      // PATCH and the like are set up as a POST and only the method name is replaced.
      if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (withBody) {
    // With CUSTOMREQUEST the method stays on every redirect hop; libcurl
    // still drops the body where a 301/302/303 turns the request into GET.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    // The size is set explicitly because the body is a view with no terminating zero. libcurl does
    // not copy POSTFIELDS, so the caller's bytes must stay valid until easy_perform returns.
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, headers);

  CURLcode rc = api.easy_perform(h);
  if (rc == CURLE_OK) {
    // An empty body or a HEAD answer may never reach onWrite, so the head is delivered here.
    if (Error e = t.deliverHead()) t.sinkErr = e;
  }
  auto elapsed = Clock::now() - start;
  // The reset inside Give makes the handle forget the header list, which can then be freed. After
  // this line another thread may own the handle.
  handles.Give(h);
  api.slist_free_all(headers);

  // The order of these checks decides what is reported: an error recorded by a callback is the
  // cause, and libcurl's code merely its consequence.
  if (t.sinkErr) return t.sinkErr;
  if (rc == CURLE_OK) return t.head;
  if (t.readErr) return transportError(req, t.readErr.text(), kTransportKind);
  if (ctx.Canceled()) return transportError(req, "context canceled", kCanceledKind);
  // libcurl uses one code for stalls and for time limits; its message text tells them apart.
  if (rc == CURLE_OPERATION_TIMEDOUT && std::strstr(errbuf, "too slow") != nullptr) {
    return marked(transportError(req, "transfer stalled: no data moved for " + durationText(req.limits.stall),
                                 kStalledKind),
                  true);
  }
  // The 20 ms allow for clock differences: a 60000 ms limit counts as reached from 59980 ms. A
  // connect timeout after 30 s stays below that and is reported as a transport failure.
  bool limitReached =
      rc == CURLE_OPERATION_TIMEDOUT && timeoutMs > 0 && elapsed >= std::chrono::milliseconds(timeoutMs - 20);
  // Not marked transient, since a repetition would run under the same expired deadline.
  if (ctx.Expired() || (limitReached && deadlineBinds)) {
    return transportError(req, "context deadline exceeded", kDeadlineKind);
  }
  if (limitReached) {
    return marked(transportError(req, "request time limit of " + durationText(req.limits.overall) + " exceeded",
                                 kTimeLimitKind),
                  true);
  }
  // libcurl does not fill the error buffer for every failure; the general text for the code then
  // takes its place.
  std::string reason = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc));
  return marked(transportError(req, reason, kTransportKind), transientCode(rc), rc == CURLE_COULDNT_CONNECT);
}

}  // namespace

// Testing the flag first keeps this call from loading libcurl. Handles busy in a transfer are
// untouched and return to the pool afterwards.
void CloseIdleConnections() {
  if (curlReady) pool(loadCurl().api).CloseIdle();
}

NetworkSettings NetworkSettings::From(const env::Vars& vars) {
  NetworkSettings net;
  net.certFile = vars.Get(env::kEnvSSLCertFile);
  net.certDir = vars.Get(env::kEnvSSLCertDir);
  net.noProxy = vars.Get("no_proxy");
  // The upper-case name counts only when the lower-case one is unset or empty.
  if (net.noProxy.empty()) net.noProxy = vars.Get("NO_PROXY");
  return net;
}

namespace {

// Holds just its settings, which do not change after construction, so several threads can share
// one object. The handle pool belongs to the process, not to this object.
class CurlTransport : public Transport {
 public:
  explicit CurlTransport(NetworkSettings net) : net_(std::move(net)) {}
  Result<ResponseHead> Send(const Context& ctx, const Request& req, ResponseSink& sink) const override {
    return curlSend(ctx, req, sink, net_);
  }

 private:
  NetworkSettings net_;
};

}  // namespace

std::shared_ptr<const Transport> NewCurlTransport(NetworkSettings net) {
  return std::make_shared<CurlTransport>(std::move(net));
}

// Any HTTP status counts as a result here; the caller has to look at `status`. The descriptor
// stays open, and its read position has moved.
Result<UploadResponse> Upload(const Context& ctx, const Transport& transport, const UploadRequest& up,
                              size_t maxBody) {
  Request req;
  req.method = up.method.empty() ? "POST" : up.method;
  req.url = up.url;
  if (!up.contentType.empty()) req.headers.push_back("Content-Type: " + up.contentType);
  req.bodyFd = up.fd;
  req.bodyLength = up.length;
  req.limits = StreamLimits();
  BufferSink sink(maxBody);
  auto head = transport.Send(ctx, req, sink);
  if (!head.ok()) return head.err;
  UploadResponse out;
  out.status = head.value.status;
  out.body = std::move(sink.body);
  return out;
}

}  // namespace quorvel::api
