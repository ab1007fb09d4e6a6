/*
 * Runs a TCP server for HTTP and WebSocket clients, with optional TLS, on Boost.Asio coroutines.
 * TqrvWSServerRuntime binds the listeners, starts one thread per I/O context and a pool of worker
 * threads, and spawns one TqrvWSSession per accepted socket. A session reads the first bytes,
 * classifies them and serves HTTP requests in a keep-alive loop, hands off to the WebSocket
 * upgrade, or keeps a raw connection open. Owner callbacks that may block run on the workers;
 * their results come back to the session's strand with a time-out. Start must come before Stop,
 * and Stop waits up to ten seconds for the sessions to end before joining the threads.
 */
#include "qrvWebSocket_Server_Runtime.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "qrvBase.h"
#include "qrvWebSocket_TLSStream.h"

namespace qrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Awaited operations return their error code inside a tuple instead of throwing it, so each caller
// checks the code itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Memory is given back to the system at most this often.
constexpr auto kTrimInterval = std::chrono::seconds(1);

// Set by every I/O and worker thread this runtime starts, so IsOwnThread can tell whether the
// caller runs inside this runtime.
thread_local const TqrvWSServerRuntime* tOwnRuntime = nullptr;

// A zero or negative time-out becomes 1 ms, so a deadline of 0 expires almost at once rather than
// being passed through as 0 or a negative duration.
std::chrono::milliseconds Ms(int aValue) { return std::chrono::milliseconds(aValue > 0 ? aValue : 1); }

// Maps the option enum to OpenSSL's protocol constant; 0 means "not set", and CreateSSLContext
// reads 0 that way.
int TLSVersionCode(TwsTLSVersions aVersion) {
  switch (aVersion) {
    case tls1_0: return TLS1_VERSION;
    case tls1_1: return TLS1_1_VERSION;
    case tls1_2: return TLS1_2_VERSION;
    case tls1_3: return TLS1_3_VERSION;
    default: return 0;
  }
}

// Raises the soft descriptor limit to the hard limit, once per process; a failing getrlimit or
// setrlimit leaves the limit unchanged.
void RaiseFileLimit() {
  // Thousands of idle connections need descriptors; the soft limit of a
  // login shell (often 1024) is far below what the system allows.
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

// Runs once per process, however many runtimes create a TLS context.
void LoadLegacyProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading "legacy" explicitly would hide the default provider.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
  });
}

// Value of one hex digit in either case, or -1 so that PercentDecode can reject the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes byte by byte: "a%20b" gives "a b" (2*16+0 = 32). A '%' not followed by two
// hex digits is copied unchanged, and '+' is not turned into a space.
std::string PercentDecode(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '%' && i + 2 < aText.size()) {
      const int hi = HexValue(aText[i + 1]);
      const int lo = HexValue(aText[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(aText[i]);
  }
  return out;
}

// A malformed request (as opposed to a closed or timed-out connection).
bool IsHTTPError(const boost::system::error_code& aError) {
  // Beast's HTTP errors share one category; comparing categories picks out parser errors, and the
  // three excluded codes mean the stream ended or needs more data rather than malformed input.
  return aError.category() == http::make_error_code(http::error::bad_target).category() &&
         aError != http::error::end_of_stream && aError != http::error::partial_message &&
         aError != http::error::need_more;
}

// "METHOD /..." or "METHOD http...": the start of an HTTP request line.
bool LooksLikeRequestLine(std::string_view aData) {
  // Accepts at most 16 upper-case letters: "GET /x" gives i = 3, a space at 3 and '/' at 4, so it
  // matches.
  std::size_t i = 0;
  while (i < aData.size() && i < 16 && aData[i] >= 'A' && aData[i] <= 'Z') ++i;
  return i > 0 && i + 1 < aData.size() && aData[i] == ' ' && (aData[i + 1] == '/' || aData[i + 1] == 'h');
}

// CR, LF or NUL in a header name or value would end the header line early or cut it.
bool HasControlBytes(std::string_view aText) {
  return std::any_of(aText.begin(), aText.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A status for a request head this server must not serve, or 0: no Host or
// several Host fields (400; HTTP/1.0 may omit it), a transfer coding other
// than chunked (501: the body could not be read as sent).
int RefusedHeaderCode(const http::request_header<>& aHeader) {
  // Example: an HTTP/1.0 request with no Host passes; an HTTP/1.1 one gets 400, and so does any
  // request with two Host fields.
  const std::size_t hosts = aHeader.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && aHeader.version() >= 11)) return 400;
  // Several Transfer-Encoding fields are refused outright rather than combined.
  if (aHeader.count(http::field::transfer_encoding) > 1) return 501;
  const auto coding = aHeader.find(http::field::transfer_encoding);
  if (coding != aHeader.end()) {
    // Only a lone "chunked", blanks trimmed, passes: "gzip, chunked" gives 501.
    std::string_view value = coding->value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!beast::iequals(value, "chunked")) return 501;
  }
  return 0;
}

// A content type naming a one-byte charset: the first code point it cannot
// hold (0x80 for ASCII, 0x100 for Latin-1); 0 for any other (no conversion).
unsigned OneByteCharsetLimit(std::string_view aContentType) {
  // Finds "charset=" without regard to case and returns the limit for the value that follows it.
  static constexpr std::string_view kCharset = "charset=";
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::size_t pos = std::string_view::npos;
  // Scans position by position for the first case-insensitive match of "charset=".
  for (std::size_t i = 0; i + kCharset.size() <= aContentType.size(); ++i) {
    std::size_t k = 0;
    while (k < kCharset.size() && lower(aContentType[i + k]) == kCharset[k]) ++k;
    if (k == kCharset.size()) {
      pos = i;
      break;
    }
  }
  if (pos == std::string_view::npos) return 0;
  std::string_view charset = aContentType.substr(pos + kCharset.size());
  // The value ends at ';' or a blank: "text/plain; charset=latin1; x=y" leaves "latin1".
  charset = charset.substr(0, charset.find_first_of("; \t"));
  // A quoted value loses its quotes: "\"ISO-8859-1\"" gives ISO-8859-1, which matches below as
  // 0x100.
  if (!charset.empty() && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
  // Compares the extracted charset to an already lower-case name, ignoring case.
  const auto is = [&](std::string_view aName) {
    if (charset.size() != aName.size()) return false;
    for (std::size_t i = 0; i < aName.size(); ++i)
      if (lower(charset[i]) != aName[i]) return false;
    return true;
  };
  if (is("iso-8859-1") || is("latin1") || is("iso8859-1")) return 0x100;
  if (is("us-ascii") || is("ascii")) return 0x80;
  return 0;
}

// Content is UTF-8 text; in a one-byte charset (aLimit from
// OneByteCharsetLimit) characters it cannot hold become '?'.
std::string EncodeForCharset(const std::string& aContent, unsigned aLimit) {
  // Decodes each UTF-8 sequence to one output byte: "é" (C3 A9) gives cp = (0x03 << 6) | 0x29 =
  // 0xE9, which passes Latin-1 (0x100) and becomes '?' for ASCII (0x80).
  std::string out;
  out.reserve(aContent.size());
  for (std::size_t i = 0; i < aContent.size();) {
    const auto c = static_cast<unsigned char>(aContent[i]);
    unsigned cp = c;
    std::size_t len = 1;
    if (c >= 0x80) {
      // Only two-byte sequences are decoded to their code point; they can hold values up to 0x7FF.
      if ((c & 0xE0) == 0xC0 && i + 1 < aContent.size()) {
        cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(aContent[i + 1]) & 0x3Fu);
        len = 2;
      } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = 0x10000;
      } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = 0x10000;
      } else {
        cp = 0x10000;
      }
    }
    out.push_back(cp < aLimit ? static_cast<char>(cp) : '?');
    // Skips the whole sequence, but never past the end of a truncated one.
    i += std::min(len, aContent.size() - i);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// One connection: classification, the HTTP request loop and the answers.

class TqrvWSSession : public std::enable_shared_from_this<TqrvWSSession> {
 public:
  // The strand is the socket's own executor, which AcceptLoop made as a strand of the accepting
  // I/O context.
  TqrvWSSession(TqrvWSServerRuntime& aRuntime, std::uint64_t aID, tcp::socket aSocket)
      : R(aRuntime), FID(aID), FStrand(aSocket.get_executor()), FPlain(std::move(aSocket)) {}

  std::uint64_t ID() const { return FID; }
  const asio::any_io_executor& Executor() const { return FStrand; }

  // Runs on the session's strand.
  void Close() {
    FClosed = true;
    if (FWait) FWait->cancel();
    beast::error_code ec;
    // Whichever stream owns the socket now: FPlain until the TLS handshake begins, FTLS
    // afterwards.
    auto& socket = FTLS ? FTLS->socket() : FPlain->socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Posts Close to the strand; safe from any thread.
  void PostClose() {
    // Holds only a weak reference: a session that has already ended is not kept alive just to be
    // closed.
    asio::post(FStrand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Close();
    });
  }

  asio::awaitable<void> Run();
  asio::awaitable<void> Main();

 private:
  template <class Stream>
  asio::awaitable<void> Serve(Stream& aStream);
  template <class Stream>
  asio::awaitable<void> HTTPLoop(Stream& aStream, beast::flat_buffer& aBuffer);
  template <class Stream>
  // Writes aResponse; its content moves into the message.
  asio::awaitable<bool> WriteResponse(Stream& aStream, TqrvHTTPResponse& aResponse, unsigned aVersion,
                                      bool aHead, bool aKeepAlive);
  template <class Stream>
  asio::awaitable<void> Finish(Stream& aStream, bool aDrain);
  template <class Stream>
  asio::awaitable<void> Drain(Stream& aStream, int aMs);

  // Runs aWork on a worker and waits for it at most aTimeOut; an empty
  // optional means it did not finish in time (or the server is stopping).
  // Callers pass named objects only: g++ 12 may destroy class temporaries
  // of a co_await expression twice.
  template <class T, class F>
  asio::awaitable<std::optional<T>> OnWorker(F& aWork, int aTimeOut);

  // Sets the time-out for the next reads and writes on the stream that currently owns the socket;
  // it has to be set again before each phase.
  void Deadline(int aMs) {
    if (FTLS)
      FTLS->expires_after(Ms(aMs));
    else
      FPlain->expires_after(Ms(aMs));
  }

  // The error path: stores the message on the connection and raises
  // OnError by NotifyEvents from a worker (which may wait for the UI).
  asio::awaitable<void> ReportError(const std::string& aMessage);
  // Fills aOut from the parsed request; the body moves out of aRequest.
  void BuildRequest(http::request<http::string_body>& aRequest, TqrvHTTPRequest& aOut) const;
  // The command handler, with its failures turned into 500 answers.
  static TqrvHTTPResponse RunCommand(TqrvWSServer_Base& aOwner, TqrvWSConnectionServer& aConnection,
                                     const TqrvHTTPRequest& aRequest);

  // The runtime outlives each session, since Stop waits for the sessions before its threads are
  // torn down.
  TqrvWSServerRuntime& R;
  const std::uint64_t FID;
  asio::any_io_executor FStrand;
  // Holds the socket from accept until TLS takes it over; it is empty after the handshake begins.
  std::optional<beast::tcp_stream> FPlain;
  std::optional<TqrvTLSStream> FTLS;
  // The timer of the OnWorker wait in progress, so that Close can cut that wait short.
  std::shared_ptr<asio::steady_timer> FWait;
  // Shared with worker lambdas and the WebSocket code, which may still hold it after the session
  // ends.
  TqrvWSConnectionPtr FConnection;
  bool FClosed = false;
};

template <class T, class F>
asio::awaitable<std::optional<T>> TqrvWSSession::OnWorker(F& aWork, int aTimeOut) {
  // Lives in a shared_ptr because the worker may finish after this coroutine has returned.
  struct TState {
    bool Done = false;
    std::optional<T> Result;
    std::exception_ptr Error;
  };
  auto state = std::make_shared<TState>();
  // The timer runs on the strand and serves two purposes: it is the time-out, and the worker's
  // completion cancels it to wake this coroutine early.
  auto timer = std::make_shared<asio::steady_timer>(FStrand);
  // Set when nobody waits for the answer any more: work that checks it
  // (CheckCancelled) stops instead of finishing for nobody.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  timer->expires_after(Ms(aTimeOut));
  FWait = timer;
  // The work is moved into the posted lambda, so the caller's aWork must not be used after this
  // call.
  asio::post(R.Workers, [state, timer, cancelled, strand = FStrand, work = std::move(aWork)]() mutable {
    std::optional<T> result;
    std::exception_ptr error;
    try {
      // While the scope is alive, CheckCancelled calls inside the work see this flag.
      TqrvCancelScope scope(cancelled.get());
      result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    // The result goes back to the strand so that state is only ever touched there; cancelling the
    // timer ends the wait below.
    asio::post(strand, [state, timer, result = std::move(result), error]() mutable {
      state->Done = true;
      state->Result = std::move(result);
      state->Error = error;
      timer->cancel();
    });
  });
  // Ends either by expiry (time-out), by the worker's cancel (Done set), or by Close cancelling
  // FWait (Done still false).
  co_await timer->async_wait(kNoThrow);
  FWait.reset();
  if (!state->Done) {
    // Tells the still-running work that nobody waits for it; its late result is dropped when the
    // posted handler runs.
    cancelled->store(true);
    co_return std::nullopt;
  }
  // A handler exception is rethrown here on the strand, where Run catches it.
  if (state->Error) std::rethrow_exception(state->Error);
  co_return std::move(state->Result);
}

asio::awaitable<void> TqrvWSSession::ReportError(const std::string& aMessage) {
  TqrvWSServer_Base& owner = R.Owner;
  // With no OnError handler or no connection object, the error is dropped.
  if (!owner.OnError || !FConnection) co_return;
  FConnection->SetErrorMessage(aMessage);
  auto connection = FConnection;
  // The lambda only queues the event through NotifyEvent; the wait is bounded by HandlerTimeOut
  // like every other callback.
  auto work = [&owner, connection, message = aMessage] {
    owner.NotifyEvent([&owner, connection, message] {
      if (owner.OnError) owner.OnError(&owner, *connection, message);
    });
    return true;
  };
  co_await OnWorker<bool>(work, R.Settings.Limits.HandlerTimeOut);
}

// Keeps the session alive for the whole coroutine, whatever happens to the map entry in the
// runtime.
asio::awaitable<void> TqrvWSSession::Run() {
  auto self = shared_from_this();
  std::string error;
  try {
    co_await Main();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  // Errors are reported only while the connection is still open; after Close they are not
  // reported.
  if (!error.empty() && !FClosed) co_await ReportError(error);
  if (!FClosed) Close();
  // Clears the closer lambda so that the connection object no longer points back at this session.
  if (FConnection) FConnection->SetCloser(nullptr);
  // Must come last: it drops the runtime's entry and may wake Stop.
  R.SessionEnded(FID);
}

asio::awaitable<void> TqrvWSSession::Main() {
  beast::error_code ec;
  // Errors leave default endpoints (an unspecified address, port 0); the connection is still
  // served.
  const tcp::endpoint remote = FPlain->socket().remote_endpoint(ec);
  const tcp::endpoint local = FPlain->socket().local_endpoint(ec);
  // Example: with SSLPort 443, a connection to port 80 stays plain, while with SSLPort 0 every
  // port uses TLS.
  const bool useTLS = R.Settings.SSL && (R.Settings.SSLPort == 0 || R.Settings.SSLPort == local.port());
  FConnection = std::make_shared<TqrvWSConnectionServer>(FID, remote.address().to_string(), remote.port(),
                                                         local.address().to_string(), local.port(),
                                                         local.address().is_v6(), useTLS);
  FConnection->SetCloser([weak = weak_from_this()] {
    if (auto session = weak.lock()) session->PostClose();
  });
  FPlain->socket().set_option(tcp::no_delay(true), ec);

  if (R.Owner.OnTCPConnect) {
    auto connection = FConnection;
    TqrvWSServer_Base& owner = R.Owner;
    auto work = [&owner, connection] {
      bool accept = true;
      if (owner.OnTCPConnect) owner.OnTCPConnect(*connection, accept);
      return accept;
    };
    // An empty optional means a time-out or Close; the connection then ends without an error
    // report.
    auto accepted = co_await OnWorker<bool>(work, R.Settings.Limits.HandlerTimeOut);
    if (!accepted || FClosed) co_return;
    // The exception reaches Run, which reports it through OnError and closes.
    if (!*accepted) throw EqrvError("Connection rejected by server.");
  }

  if (useTLS) {
    // The SSL object costs a few KB before its first byte: a connection only
    // gets one once its client has sent something. One deadline covers the
    // wait and the handshake.
    const auto deadline = std::chrono::steady_clock::now() + Ms(R.Settings.Limits.HandshakeTimeOut);
    asio::steady_timer timer(FStrand);
    timer.expires_at(deadline);
    // On expiry the pending readiness wait is cancelled, so async_wait returns an error and the
    // connection ends.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& aError) {
      beast::error_code ignored;
      if (!aError && self->FPlain) self->FPlain->socket().cancel(ignored);
    });
    // Waits only for readability; no bytes are consumed, so the handshake still sees the
    // ClientHello.
    auto [wec] = co_await FPlain->socket().async_wait(tcp::socket::wait_read, kNoThrow);
    timer.cancel();
    if (wec || FClosed) co_return;
    // The TLS stream takes over the same descriptor and FPlain is emptied, so Deadline and Close
    // now use FTLS.
    FTLS.emplace(FPlain->release_socket(), R.SSLContext->native_handle());
    FPlain.reset();
    // The same absolute deadline as the wait: time spent waiting is taken from the handshake.
    FTLS->expires_at(deadline);
    auto [hec] = co_await FTLS->async_handshake(ssl::stream_base::server, kNoThrow);
    if (hec) co_return;  // a failed handshake ends only this connection
    co_await Serve(*FTLS);
  } else {
    co_await Serve(*FPlain);
  }
}

template <class Stream>
asio::awaitable<void> TqrvWSSession::Serve(Stream& aStream) {
  const auto& limits = R.Settings.Limits;
  beast::flat_buffer buffer;
  // Gather the first bytes: up to the end of the header block for HTTP, up
  // to the first line end otherwise, never beyond the header limit.
  Deadline(limits.RequestTimeOut);
  // Stays npos when the first line is not HTTP/1.x or the header block never ends within the
  // limit.
  std::size_t headerEnd = std::string_view::npos;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t lineEnd = data.find('\n');
    if (lineEnd != std::string_view::npos) {
      const std::string_view first = data.substr(0, lineEnd);
      // A first line that does not look like HTTP/1.x ends gathering at its first line end,
      // leaving classification to decide.
      if (!WildcardMatch(first, "*HTTP/1.*")) break;
      std::size_t end = data.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        headerEnd = end + 4;
        break;
      }
      // Bare-LF header blocks are also accepted: "GET / HTTP/1.1\n\n" gives headerEnd = end + 2.
      end = data.find("\n\n");
      if (end != std::string_view::npos) {
        headerEnd = end + 2;
        break;
      }
    }
    if (buffer.size() >= limits.MaxHeaderSize) {
      // Only a request line with no line end yet gets the 414; other oversized heads go on to
      // classification.
      if (lineEnd == std::string_view::npos && LooksLikeRequestLine(data)) {
        // A request line that does not fit: say so instead of closing.
        TqrvHTTPResponse answer;
        answer.Code = 414;
        if (co_await WriteResponse(aStream, answer, 11, false, false)) co_await Finish(aStream, true);
        co_return;
      }
      break;
    }
    // An idle connection holds a small buffer until its request arrives.
    const std::size_t room =
        std::min<std::size_t>(limits.MaxHeaderSize - buffer.size(), buffer.size() == 0 ? 1024 : 16 * 1024);
    auto [ec, n] = co_await aStream.async_read_some(buffer.prepare(room), kNoThrow);
    if (ec) co_return;  // closed, timed out or reset before a request arrived
    buffer.commit(n);
  }

  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  // Without a known header end, the whole buffer is split and classified.
  const std::string_view head = headerEnd == std::string_view::npos ? data : data.substr(0, headerEnd);
  std::vector<std::string> lines = SplitHeaderLines(head);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  FConnection->SetHeaderLines(lines);
  TqrvWSClassification kind = ClassifyRequest(data, lines, R.Settings.Classify);

  if (kind == clsWebSocket) {
    TqrvWSUpgradeContext context;
    context.Owner = &R.Owner;
    context.Connection = FConnection;
    context.Settings = R.Settings.WebSocket;
    // Lets the upgrade code run callbacks on the workers with the session's time-out; it captures
    // this, so it is only valid during RunWebSocketUpgrade.
    context.RunOnWorker = [this](std::function<void()>& aWork) -> asio::awaitable<void> {
      // A copy: the work may outlive this wait (closed connection, time-out).
      std::function<void()> copy = aWork;
      auto work = [job = std::move(copy)] {
        job();
        return true;
      };
      co_await OnWorker<bool>(work, R.Settings.Limits.HandlerTimeOut);
    };
    TqrvWSServer_Base* owner = &R.Owner;
    context.Notify = [owner](std::function<void()> aEvent) { owner->NotifyEvent(std::move(aEvent)); };
    // Returns a token counted in the runtime's WebSocket limits, or null when a limit is reached.
    context.Admit = [this](const std::string& aAddress) { return R.AdmitWebSocket(aAddress); };
    // The upgrade code gets the whole buffer and the header end; bytes after the head belong to
    // the WebSocket stream.
    const std::size_t end = headerEnd == std::string_view::npos ? buffer.size() : headerEnd;
    co_await RunWebSocketUpgrade(aStream, buffer, end, lines, context);
    co_return;
  }
  if (kind == clsBuiltInDocument) {
    FConnection->SetTransport(trpHTTP);
    TqrvHTTPResponse response;
    // When the built-in document is not served, the lines are classified again without it.
    if (R.Owner.DoBuiltInDocument(*FConnection, lines.front(), response)) {
      co_await WriteResponse(aStream, response, 11, false, false);
      co_await Finish(aStream, false);
      co_return;
    }
    kind = ClassifyAfterDocument(lines);
  }
  switch (kind) {
    case clsHTTP:
      FConnection->SetTransport(trpHTTP);
      // The buffer is passed on unread, so the request bytes already gathered are parsed again by
      // Beast.
      co_await HTTPLoop(aStream, buffer);
      co_return;
    case clsFlashPolicy:
    case clsEventSource:
      // Fall-backs this server does not offer: the connection is released.
      co_return;
    default:
      break;
  }
  // Neither HTTP nor WebSocket.
  bool accept = false;
  if (R.Owner.OnUnknownProtocol) {
    auto connection = FConnection;
    TqrvWSServer_Base& owner = R.Owner;
    auto work = [&owner, connection] {
      bool value = false;
      if (owner.OnUnknownProtocol) owner.OnUnknownProtocol(*connection, value);
      return value;
    };
    // A time-out or Close gives an empty answer, which counts as refusal.
    auto answer = co_await OnWorker<bool>(work, limits.HandlerTimeOut);
    accept = answer && *answer;
  }
  if (!accept || FClosed) co_return;
  FConnection->SetTransport(trpRaw);
  // A raw connection stays open until the peer closes or stays silent for
  // the request time-out; its data has no consumer here.
  for (;;) {
    // Received bytes are discarded; each read only renews the idle deadline.
    buffer.clear();
    Deadline(limits.RequestTimeOut);
    auto [ec, n] = co_await aStream.async_read_some(buffer.prepare(16 * 1024), kNoThrow);
    if (ec) co_return;
    (void)n;
  }
}

// Any exception from the handler becomes a 500 answer whose body is the exception text, so a
// failing handler never ends the connection.
TqrvHTTPResponse TqrvWSSession::RunCommand(TqrvWSServer_Base& aOwner, TqrvWSConnectionServer& aConnection,
                                           const TqrvHTTPRequest& aRequest) {
  TqrvHTTPResponse answer;
  try {
    aOwner.DoHTTPCommand(aConnection, aRequest, answer);
  } catch (const std::exception& e) {
    answer = TqrvHTTPResponse{};
    answer.Code = 500;
    answer.Content = e.what();
    answer.ContentType = "text/plain; charset=utf-8";
  } catch (...) {
    answer = TqrvHTTPResponse{};
    answer.Code = 500;
    answer.Content = "Unknown error";
    answer.ContentType = "text/plain; charset=utf-8";
  }
  return answer;
}

void TqrvWSSession::BuildRequest(http::request<http::string_body>& aRequest, TqrvHTTPRequest& aOut) const {
  aOut.Method = std::string(aRequest.method_string());
  aOut.URI = std::string(aRequest.target());
  // Any version other than 1.0 is reported as "HTTP/1.1".
  aOut.Version = aRequest.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  std::string_view target = aRequest.target();
  // Absolute-form targets ("http://host/path") carry the path after the authority.
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto query = target.find('?');
  aOut.Document = PercentDecode(target.substr(0, query));
  if (query != std::string_view::npos) aOut.QueryParams = std::string(target.substr(query + 1));
  for (const auto& field : aRequest)
    aOut.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // The body is moved out, so aRequest is left without one.
  aOut.Content = std::move(aRequest.body());
  if (!R.Settings.Limits.PreserveBodyBytes)
    for (char& c : aOut.Content)
      if (static_cast<unsigned char>(c) > 127) c = '?';
  aOut.RemoteIP = FConnection->RemoteIP();
  aOut.RemotePort = FConnection->RemotePort();
  aOut.LocalIP = FConnection->LocalIP();
  aOut.LocalPort = FConnection->LocalPort();
  aOut.Secure = FConnection->SSL();
}

template <class Stream>
asio::awaitable<void> TqrvWSSession::HTTPLoop(Stream& aStream, beast::flat_buffer& aBuffer) {
  const auto& limits = R.Settings.Limits;
  for (;;) {
    // A new parser per request; aBuffer lives across iterations, so pipelined bytes left from one
    // request start the next.
    http::request_parser<http::string_body> parser;
    // header_limit takes a 32-bit value, so larger settings are cut down to UINT32_MAX.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.MaxHeaderSize, UINT32_MAX)));
    parser.body_limit(limits.MaxBodySize);
    Deadline(limits.RequestTimeOut);
    auto [ec, n] = co_await http::async_read_header(aStream, aBuffer, parser, kNoThrow);
    (void)n;
    if (ec) {
      TqrvHTTPResponse answer;
      // Parse failures get an answer and a closed connection; a close or time-out ends silently.
      if (ec == http::error::header_limit || (ec == http::error::buffer_overflow))
        answer.Code = 431;
      else if (ec == http::error::body_limit)
        answer.Code = 413;
      else if (ec == http::error::bad_transfer_encoding)
        answer.Code = 501;
      else if (IsHTTPError(ec))
        answer.Code = 400;
      else
        co_return;  // closed or timed out
      if (co_await WriteResponse(aStream, answer, 11, false, false)) co_await Finish(aStream, true);
      co_return;
    }
    const auto& header = parser.get();
    // Refused heads are answered before any body is read, so no body bytes are read for them.
    if (const int refused = RefusedHeaderCode(header)) {
      TqrvHTTPResponse answer;
      answer.Code = refused;
      if (co_await WriteResponse(aStream, answer, 11, false, false)) co_await Finish(aStream, true);
      co_return;
    }
    // Clients that wait for permission before sending a body get it here,
    // once the declared size is known to fit.
    if (beast::iequals(header[http::field::expect], "100-continue") && !parser.is_done()) {
      static constexpr std::string_view kContinue("HTTP/1.1 100 Continue\r\n\r\n");
      Deadline(R.Settings.WriteTimeOut);
      auto [wec, wn] = co_await asio::async_write(aStream, asio::buffer(kContinue), kNoThrow);
      (void)wn;
      if (wec) co_return;
    }
    // A request without a body, or with one already in the buffer, is done here already.
    if (!parser.is_done()) {
      Deadline(limits.BodyTimeOut);
      auto [bec, bn] = co_await http::async_read(aStream, aBuffer, parser, kNoThrow);
      (void)bn;
      if (bec) {
        TqrvHTTPResponse answer;
        if (bec == http::error::body_limit)
          answer.Code = 413;
        else if (IsHTTPError(bec))
          answer.Code = 400;
        else
          co_return;
        if (co_await WriteResponse(aStream, answer, 11, false, false)) co_await Finish(aStream, true);
        co_return;
      }
    }
    http::request<http::string_body> message = parser.release();
    const bool head = message.method() == http::verb::head;
    // Keep-alive needs both the server setting and the request (HTTP/1.1 default, or Connection:
    // keep-alive for 1.0).
    const bool keepAlive = R.Settings.KeepAlive && message.keep_alive();
    const unsigned version = message.version() == 10 ? 10 : 11;

    TqrvHTTPRequest request;
    BuildRequest(message, request);
    TqrvWSServer_Base& owner = R.Owner;
    bool mayBlock = true;
    try {
      // A throwing MayBlock leaves mayBlock true, so the request goes to a worker.
      mayBlock = owner.MayBlock(request);
    } catch (...) {
    }
    std::optional<TqrvHTTPResponse> response;
    if (!mayBlock) {
      // Nothing in this answer can wait: handing it to a worker and back
      // would only cost time.
      response.emplace(RunCommand(owner, *FConnection, request));
    } else {
      // Request and connection are held by shared_ptr so that a worker still running after a
      // time-out has valid data.
      auto shared = std::make_shared<TqrvHTTPRequest>(std::move(request));
      auto connection = FConnection;
      auto work = [&owner, connection, shared] { return RunCommand(owner, *connection, *shared); };
      response = co_await OnWorker<TqrvHTTPResponse>(work, limits.HandlerTimeOut);
      // Once closed, no answer is written, even if the handler finished.
      if (FClosed) co_return;
      if (!response) {
        // The handler did not answer in time; it finishes on its own.
        response.emplace();
        response->Code = 503;
      }
    }
    // A failed write ends the loop without Finish; the socket is closed by Run.
    if (!co_await WriteResponse(aStream, *response, version, head, keepAlive)) co_return;
    if (!keepAlive) {
      co_await Finish(aStream, false);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<bool> TqrvWSSession::WriteResponse(Stream& aStream, TqrvHTTPResponse& aResponse,
                                                   unsigned aVersion, bool aHead, bool aKeepAlive) {
  // Out-of-range codes become 500: Code 42 or 1000 is sent as 500.
  int code = aResponse.Code;
  if (code < 100 || code > 999) code = 500;
  http::response<http::string_body> response;
  response.version(aVersion);
  response.result(static_cast<unsigned>(code));
  const std::string reason = HTTPReasonPhrase(code);
  response.reason(reason);
  // Server is set only when a software name is configured.
  if (!R.Settings.Software.empty()) response.set(http::field::server, R.Settings.Software);
  // Browsers must not guess another type than the one named (a JSON answer
  // holding outside text must never run as a script or page).
  response.set("X-Content-Type-Options", "nosniff");
  // HSTS is only sent over TLS, and a value with control bytes is left out.
  if (FTLS && !R.Settings.StrictTransportSecurity.empty() && !HasControlBytes(R.Settings.StrictTransportSecurity))
    response.set(http::field::strict_transport_security, R.Settings.StrictTransportSecurity);
  for (const auto& [name, value] : aResponse.CustomHeaders) {
    // Header lines with line breaks would let content forge further headers.
    if (name.empty() || HasControlBytes(name) || HasControlBytes(value)) continue;
    response.insert(name, value);
  }
  // 1xx, 204 and 304 carry no body, Content-Type or Content-Length.
  const bool bodyAllowed = code >= 200 && code != 204 && code != 304;
  static const std::string kDefaultType = "text/html; charset=utf-8";
  const std::string& contentType =
      aResponse.ContentType.empty() || HasControlBytes(aResponse.ContentType) ? kDefaultType : aResponse.ContentType;
  std::string body;
  if (bodyAllowed) {
    if (aResponse.Content.empty()) {
      // An empty body gets a small page with code and reason, e.g. "404 Not Found".
      body = "<HTML><BODY><B>" + std::to_string(code) + " " + reason + "</B></BODY></HTML>";
    } else if (const unsigned limit = OneByteCharsetLimit(contentType)) {
      body = EncodeForCharset(aResponse.Content, limit);
    } else {
      body = std::move(aResponse.Content);
    }
    response.set(http::field::content_type, contentType);
    // For HEAD the length of the body that GET would send is kept, while the body itself stays
    // empty.
    response.set(http::field::content_length, std::to_string(body.size()));
  }
  if (!aHead) response.body() = std::move(body);
  response.keep_alive(aKeepAlive);
  Deadline(R.Settings.WriteTimeOut);
  // An explicit serializer keeps response alive for the whole write in this coroutine frame.
  http::response_serializer<http::string_body> serializer(response);
  auto [ec, n] = co_await http::async_write(aStream, serializer, kNoThrow);
  (void)n;
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> TqrvWSSession::Drain(Stream& aStream, int aMs) {
  // Reads and discards until the peer closes, an error or the deadline, or until cap bytes.
  Deadline(aMs);
  // Example: MaxBodySize of 1 MiB gives 2 * 1048576 + 65536 = 2162688 bytes at most.
  const std::size_t cap = 2 * R.Settings.Limits.MaxBodySize + 65536;
  beast::flat_buffer sink;
  std::size_t total = 0;
  while (total < cap) {
    sink.clear();
    auto buffers = sink.prepare(64 * 1024);
    auto [ec, n] = co_await aStream.async_read_some(buffers, kNoThrow);
    if (ec) break;
    total += n;
  }
}

template <class Stream>
asio::awaitable<void> TqrvWSSession::Finish(Stream& aStream, bool aDrain) {
  // Reading on until the peer closes (briefly) lets it see the whole answer
  // instead of a reset caused by request bytes we did not read.
  if constexpr (TqrvIsTLSStream<Stream>::value) {
    if (aDrain) co_await Drain(aStream, 250);
    Deadline(1000);
    auto [ec] = co_await aStream.async_shutdown(kNoThrow);
    (void)ec;
  } else {
    // Plain TCP always half-closes the send side first, then reads on for up to a second before
    // Run closes the socket.
    beast::error_code ec;
    aStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_await Drain(aStream, 1000);
  }
}

// ---------------------------------------------------------------------------
// TqrvWSServerRuntime

TqrvWSServerRuntime::TqrvWSServerRuntime(TqrvWSServer_Base& aOwner) : Owner(aOwner) {}

// Joins any threads still running if Stop was never called.
TqrvWSServerRuntime::~TqrvWSServerRuntime() { StopThreads(); }

bool TqrvWSServerRuntime::IsOwnThread() const { return tOwnRuntime == this; }

// Copies the owner's options into Settings once; sessions read only this copy, so later option
// changes do not reach a running server.
void TqrvWSServerRuntime::Start() {
  Settings.SSL = Owner.SSL;
  Settings.SSLPort = Owner.SSLOptions.Port;
  Settings.KeepAlive = Owner.KeepAlive;
  Settings.MaxConnections = Owner.MaxConnections;
  Settings.Limits = Owner.Limits;
  // A positive WriteTimeOut in Options takes precedence over the one in Limits.
  Settings.WriteTimeOut = Owner.Options.WriteTimeOut > 0 ? Owner.Options.WriteTimeOut : Owner.Limits.WriteTimeOut;
  Settings.Software = Owner.Options.Software();
  Settings.StrictTransportSecurity = Owner.SecurityOptions.StrictTransportSecurity;
  Settings.MaxWebSockets = Owner.WebSocketOptions.MaxConnections;
  Settings.MaxWebSocketsPerAddress = Owner.WebSocketOptions.MaxConnectionsPerAddress;
  Settings.Classify.AuthenticationEnabled = Owner.Authentication.Enabled;
  Settings.Classify.HTTP2Enabled = Owner.HTTP2Options.Enabled;
  Settings.WebSocket = MakeUpgradeSettings(Owner, Settings.WriteTimeOut);

  // Only the EPOLL choice is refused by name; Asio picks the system's mechanism itself.
  if (Owner.IOHandlerOptions.IOHandlerType == iohEPOLL)
    throw EqrvError(Format("The IOHandler %s is not available.", "EPOLL"));
  RaiseFileLimit();
  if (Owner.SSL) CreateSSLContext();
  int ioThreads = Settings.Limits.IOThreads;
  // Example: IOThreads 0 on a machine reporting 1 core gives 2 contexts; hardware_concurrency
  // returning 0 also gives 2.
  if (ioThreads <= 0) ioThreads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  IO.clear();
  for (int i = 0; i < ioThreads; ++i) IO.push_back(std::make_unique<asio::io_context>());
  try {
    Bind();
    StartThreads();
  } catch (...) {
    StopThreads();
    FAcceptors.clear();
    throw;
  }
}

void TqrvWSServerRuntime::CreateSSLContext() {
  const TqrvWSSSL_Options& options = Owner.SSLOptions;
  const TqrvOpenSSLServer_Options& openssl = options.OpenSSL_Options;
  if (openssl.LegacyProvider.Enabled) LoadLegacyProvider();
  SSL_CTX* supplied = nullptr;
  // The owner may supply its own SSL_CTX; options set below are applied to it as well.
  if (Owner.OnSSLGetHandler) Owner.OnSSLGetHandler(&Owner, Owner.IOHandlerOptions.IOHandlerType, supplied);
  if (supplied)
    SSLContext.emplace(supplied);
  else
    SSLContext.emplace(ssl::context::tls_server);
  ssl::context& context = *SSLContext;
  SSL_CTX* ctx = context.native_handle();
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::single_dh_use | SSL_OP_NO_COMPRESSION);
  const std::string password = options.Password;
  // The password is captured by value, so the callback does not depend on the options object.
  context.set_password_callback([password](std::size_t, ssl::context::password_purpose) { return password; });

  // Each failure drops the half-built context and clears OpenSSL's error queue before throwing.
  auto fail = [this](const char* aMessage) {
    ERR_clear_error();
    SSLContext.reset();
    throw EqrvError(aMessage);
  };
  // A missing file name counts as failure, so TLS cannot start without a certificate and key.
  if (options.CertFile.empty() || SSL_CTX_use_certificate_chain_file(ctx, options.CertFile.c_str()) != 1)
    fail("Could not load certificate.");
  if (options.KeyFile.empty() || SSL_CTX_use_PrivateKey_file(ctx, options.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    fail("Could not load key, check password.");
  if (!options.RootCertFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, options.RootCertFile.c_str(), nullptr) != 1)
      fail("Could not load root certificate.");
    // The CA names sent in the certificate request come from the same root file.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.RootCertFile.c_str()))
      SSL_CTX_set_client_CA_list(ctx, names);
  }
  // Protocol: a fixed version, a range from VersionMin, or negotiate.
  const int version = TLSVersionCode(options.Version);
  const int versionMin = TLSVersionCode(openssl.VersionMin);
  if (version != 0) {
    // Example: Version tls1_2 with VersionMin tls1_0 allows 1.0 to 1.2; VersionMin tls1_3 is above
    // 1.2, so only 1.2 is allowed. With nothing set, 1.2 and newer are allowed.
    SSL_CTX_set_min_proto_version(ctx, versionMin != 0 && versionMin <= version ? versionMin : version);
    SSL_CTX_set_max_proto_version(ctx, version);
  } else if (versionMin != 0) {
    SSL_CTX_set_min_proto_version(ctx, versionMin);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  }
  static constexpr const char* kDefaultCiphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  // An empty cipher list in the options uses the built-in list.
  const std::string& ciphers = openssl.CipherList.empty() ? std::string(kDefaultCiphers) : openssl.CipherList;
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) fail("Could not set cipher list.");
  // Idle connections keep no read and write buffers of their own.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Ticket key lifetime is at least one second: 0 or 500 ms gives 1000 ms.
  TicketKeys = std::make_unique<TqrvTicketKeys>(
      std::chrono::milliseconds(std::max(openssl.TicketKeyLifetime, 1000)));
  TicketKeys->Install(ctx);
  if (!openssl.CurveList.empty() && SSL_CTX_set1_groups_list(ctx, openssl.CurveList.c_str()) != 1)
    fail("Could not set curve list.");
  if (options.VerifyCertificate) {
    int mode = ssl::verify_peer;
    if (options.VerifyCertificate_Options.FailIfNoCertificate) mode |= ssl::verify_fail_if_no_peer_cert;
    if (options.VerifyCertificate_Options.VerifyClientOnce) mode |= ssl::verify_client_once;
    context.set_verify_mode(mode);
    if (options.VerifyDepth >= 0) context.set_verify_depth(options.VerifyDepth);
    TqrvWSServer_Base* owner = &Owner;
    // Without OnSSLVerifyPeer, OpenSSL's own verdict stands; the handler may change accept either
    // way.
    context.set_verify_callback([owner](bool aPreverified, ssl::verify_context& aContext) {
      if (!owner->OnSSLVerifyPeer) return aPreverified;
      X509_STORE_CTX* store = aContext.native_handle();
      bool accept = aPreverified;
      owner->OnSSLVerifyPeer(owner, X509_STORE_CTX_get_current_cert(store), aPreverified,
                             X509_STORE_CTX_get_error_depth(store), X509_STORE_CTX_get_error(store), accept);
      return accept;
    });
  } else {
    context.set_verify_mode(ssl::verify_none);
  }
  // The runtime passes itself as the callback argument, so the context must not outlive it.
  if (Owner.OnSSLALPNSelect) SSL_CTX_set_alpn_select_cb(ctx, &TqrvWSServerRuntime::ALPNSelect, this);
  // Runs after all settings above, so the owner's changes here take precedence.
  if (Owner.OnSSLAfterCreateHandler) Owner.OnSSLAfterCreateHandler(&Owner, Owner.IOHandlerOptions.IOHandlerType, ctx);
  // A certificate without a chain of its own gets one from the verify store;
  // OpenSSL would build that same chain again for every handshake.
  STACK_OF(X509)* extra = nullptr;
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get_extra_chain_certs_only(ctx, &extra);
  SSL_CTX_get0_chain_certs(ctx, &chain);
  // The chain is built once, only when no chain was given and auto-chaining is on; a failure is
  // ignored.
  if (sk_X509_num(extra) <= 0 && sk_X509_num(chain) <= 0 && (SSL_CTX_get_mode(ctx) & SSL_MODE_NO_AUTO_CHAIN) == 0 &&
      SSL_CTX_build_cert_chain(ctx, 0) != 1)
    ERR_clear_error();  // left to the handshake, as before
}

int TqrvWSServerRuntime::ALPNSelect(SSL*, const unsigned char** aOut, unsigned char* aOutLen,
                                    const unsigned char* aIn, unsigned int aInLen, void* aArg) {
  // aIn is in ALPN wire format: each name is preceded by one length byte.
  auto* self = static_cast<TqrvWSServerRuntime*>(aArg);
  std::vector<std::string> offered;
  std::vector<std::pair<const unsigned char*, unsigned char>> raw;
  for (unsigned int i = 0; i < aInLen;) {
    const unsigned char len = aIn[i];
    // Parsing stops at a zero length or a name running past the end; names read up to then are
    // still offered.
    if (len == 0 || i + 1 + len > aInLen) break;
    offered.emplace_back(reinterpret_cast<const char*>(aIn + i + 1), len);
    raw.emplace_back(aIn + i + 1, len);
    i += 1u + len;
  }
  std::string chosen;
  try {
    // A throwing handler gets no ALPN answer instead of a failed handshake.
    if (self->Owner.OnSSLALPNSelect) self->Owner.OnSSLALPNSelect(&self->Owner, offered, chosen);
  } catch (...) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  // Only a name the client offered is accepted; aOut points into aIn, not into the std::string.
  for (std::size_t i = 0; i < offered.size(); ++i)
    if (!chosen.empty() && offered[i] == chosen) {
      *aOut = raw[i].first;
      *aOutLen = raw[i].second;
      return SSL_TLSEXT_ERR_OK;
    }
  return SSL_TLSEXT_ERR_NOACK;
}

void TqrvWSServerRuntime::Bind() {
  // With no bindings configured, one default binding is used: the IPv4 any address on Owner.Port.
  std::vector<TqrvSocketBinding> bindings = Owner.Bindings;
  if (bindings.empty()) bindings.push_back(TqrvSocketBinding{});
  for (const auto& binding : bindings) {
    // A binding port of 0 falls back to Owner.Port; if that is 0 too, the system chooses, and
    // FEndpoints records the real port.
    const int port = binding.Port != 0 ? binding.Port : Owner.Port;
    beast::error_code ec;
    asio::ip::address address;
    if (binding.IP.empty())
      address = binding.IPVersion == Id_IPv6 ? asio::ip::address(asio::ip::address_v6::any())
                                             : asio::ip::address(asio::ip::address_v4::any());
    else
      address = asio::ip::make_address(binding.IP, ec);
    if (ec || port < 0 || port > 65535) throw EqrvError("Could not bind socket.");
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*IO.front()));
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    // IPv6 listeners accept IPv6 only, so a separate IPv4 binding on the same port does not clash.
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw EqrvError("Could not bind socket.");
    const tcp::endpoint bound = acceptor->local_endpoint(ec);
    FEndpoints.push_back({bound.address().to_string(), bound.port(), bound.address().is_v6()});
    // Every I/O context accepts from the same listening socket through its
    // own descriptor: a connection is served start to end by the thread that
    // accepted it, and whichever thread is idle takes the next one.
    for (std::size_t i = 1; i < IO.size(); ++i) {
      auto twin = std::make_unique<tcp::acceptor>(asio::make_strand(*IO[i]));
      // dup gives each I/O context its own descriptor for the same listening socket; a failure
      // closes the copy and fails Start.
      const int copy = ::dup(acceptor->native_handle());
      if (copy >= 0) twin->assign(endpoint.protocol(), copy, ec);
      if (copy < 0 || ec) {
        if (copy >= 0) ::close(copy);
        throw EqrvError("Could not bind socket.");
      }
      FAcceptors.push_back({std::move(twin), IO[i].get()});
    }
    FAcceptors.push_back({std::move(acceptor), IO.front().get()});
  }
}

void TqrvWSServerRuntime::StartThreads() {
  // Work guards keep run() from returning while a context or the pool is idle.
  for (auto& context : IO) FIOWork.push_back(asio::make_work_guard(*context));
  FWorkerWork.emplace(Workers.get_executor());
  // The larger of PoolSize and MaxThreads, with at least one worker.
  int workers = std::max(Owner.ThreadPoolOptions.PoolSize, Owner.ThreadPoolOptions.MaxThreads);
  if (workers <= 0) workers = 1;
  for (int i = 0; i < workers; ++i)
    FWorkerThreads.emplace_back([this] {
      tOwnRuntime = this;
      Workers.run();
    });
  for (auto& context : IO)
    FIOThreads.emplace_back([this, io = context.get()] {
      tOwnRuntime = this;
      io->run();
    });
  // One accept loop per acceptor, on that acceptor's strand.
  for (auto& acceptor : FAcceptors)
    asio::co_spawn(acceptor.Acceptor->get_executor(), AcceptLoop(*acceptor.Acceptor, *acceptor.Context),
                   asio::detached);
}

asio::awaitable<void> TqrvWSServerRuntime::AcceptLoop(tcp::acceptor& aAcceptor, asio::io_context& aContext) {
  asio::steady_timer pause(aAcceptor.get_executor());
  for (;;) {
    // Each accepted socket gets a new strand on this acceptor's context, and that strand becomes
    // the session's executor.
    auto [ec, socket] = co_await aAcceptor.async_accept(asio::make_strand(aContext), kNoThrow);
    // Stop closes the acceptors; any socket accepted after that is dropped here.
    if (Stopping || !aAcceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a transient failure: the listener keeps going.
      pause.expires_after(50ms);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    std::shared_ptr<TqrvWSSession> session;
    {
      // Checked and counted in one step: every I/O thread accepts.
      std::lock_guard lock(FSessionsLock);
      // MaxConnections 0 or below means no limit; at the limit the new socket is closed without
      // any answer.
      if (Settings.MaxConnections <= 0 || FConnectionCount.load() < static_cast<std::size_t>(Settings.MaxConnections)) {
        const std::uint64_t id = FNextID++;
        session = std::make_shared<TqrvWSSession>(*this, id, std::move(socket));
        FSessions.emplace(id, session);
        ++FConnectionCount;
      }
    }
    if (!session) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The session runs detached; Run keeps it alive until SessionEnded removes it.
    asio::co_spawn(session->Executor(), session->Run(), asio::detached);
  }
}

void TqrvWSServerRuntime::SessionEnded(std::uint64_t aID) {
  std::lock_guard lock(FSessionsLock);
  // Erasing a missing id changes nothing, so the count cannot go down twice for one session.
  if (FSessions.erase(aID)) --FConnectionCount;
  if (FSessions.empty()) {
    FSessionsEmpty.notify_all();
#ifdef __GLIBC__
    // After a burst (many connections, or large requests) the allocator keeps
    // the freed memory for itself; hand it back to the system once all is
    // quiet, at most once a second.
    const auto now = std::chrono::steady_clock::now();
    // The trim runs on a worker so that no I/O thread blocks on it; it is skipped while stopping.
    if (!Stopping && now - FLastTrim >= kTrimInterval) {
      FLastTrim = now;
      asio::post(Workers, [] { malloc_trim(0); });
    }
#endif
  }
}

std::shared_ptr<void> TqrvWSServerRuntime::AdmitWebSocket(const std::string& aAddress) {
  std::lock_guard lock(FWebSocketsLock);
  // operator[] creates a zero entry for a new address; a refusal removes it again so refused
  // addresses do not pile up.
  std::size_t& fromAddress = FWebSocketsPerAddress[aAddress];
  // Zero or below means no limit: MaxWebSockets 100 refuses the 101st open WebSocket, whatever its
  // address.
  if ((Settings.MaxWebSockets > 0 && FWebSockets >= Settings.MaxWebSockets) ||
      (Settings.MaxWebSocketsPerAddress > 0 && fromAddress >= Settings.MaxWebSocketsPerAddress)) {
    if (fromAddress == 0) FWebSocketsPerAddress.erase(aAddress);
    return nullptr;
  }
  ++FWebSockets;
  ++fromAddress;
  // The runtime outlives its sessions (Stop waits for them), so the token
  // may refer to it.
  return std::shared_ptr<void>(static_cast<void*>(this), [this, aAddress](void*) {
    std::lock_guard guard(FWebSocketsLock);
    --FWebSockets;
    auto it = FWebSocketsPerAddress.find(aAddress);
    if (it != FWebSocketsPerAddress.end() && --it->second == 0) FWebSocketsPerAddress.erase(it);
  });
}

std::size_t TqrvWSServerRuntime::WebSocketCount() const {
  std::lock_guard lock(FWebSocketsLock);
  return FWebSockets;
}

void TqrvWSServerRuntime::Stop() {
  // Set before closing acceptors, so an accept that completes meanwhile is dropped in AcceptLoop.
  Stopping = true;
  for (auto& acceptor : FAcceptors) {
    tcp::acceptor* a = acceptor.Acceptor.get();
    // Each acceptor is closed on its own strand, where its accept loop also runs.
    asio::post(a->get_executor(), [a] {
      beast::error_code ec;
      a->close(ec);
    });
  }
  std::vector<std::shared_ptr<TqrvWSSession>> sessions;
  {
    std::lock_guard lock(FSessionsLock);
    // Strong references are taken under the lock and closing happens outside it, since
    // SessionEnded takes the same lock.
    for (auto& [id, weak] : FSessions)
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
  }
  for (auto& session : sessions) session->PostClose();
  // Dropping the references lets sessions end; a reference still held here would keep its entry in
  // FSessions.
  sessions.clear();
  {
    std::unique_lock lock(FSessionsLock);
    // Waits at most ten seconds; sessions still open after that end when their I/O contexts stop.
    FSessionsEmpty.wait_for(lock, 10s, [this] { return FSessions.empty(); });
  }
  StopThreads();
  FAcceptors.clear();
  FEndpoints.clear();
}

// Leaves empty thread lists behind, so a later call from the destructor finds nothing to join.
void TqrvWSServerRuntime::StopThreads() {
  // Running handlers finish first; their answers still reach the I/O threads.
  FWorkerWork.reset();
  // Workers finish the queued work before their run() returns, so this join can wait for slow
  // handlers.
  for (auto& thread : FWorkerThreads) thread.join();
  FWorkerThreads.clear();
  FIOWork.clear();
  // stop() makes run() return even with sessions still pending, so the I/O threads can be joined.
  for (auto& context : IO) context->stop();
  for (auto& thread : FIOThreads) thread.join();
  FIOThreads.clear();
}

}  // namespace qrv
