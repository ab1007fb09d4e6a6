#include "qrvWebSocket_TLSStream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <new>

#include <boost/system/system_error.hpp>

namespace qrv {

namespace asio = boost::asio;

namespace tlsdetail {

namespace {

// The BIO between the SSL object and the socket: send and recv on the
// descriptor, nothing buffered. send with MSG_NOSIGNAL, since a peer that
// has gone must not raise SIGPIPE in a process that does not ignore it.
int SocketWrite(BIO* aBIO, const char* aData, int aSize) {
  auto* io = static_cast<TSocketIO*>(BIO_get_data(aBIO));
  BIO_clear_retry_flags(aBIO);
  if (aSize <= 0) return 0;
  const ssize_t n = ::send(io->Fd, aData, static_cast<std::size_t>(aSize), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  io->Error = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(aBIO);
  return -1;
}

int SocketRead(BIO* aBIO, char* aData, int aSize) {
  auto* io = static_cast<TSocketIO*>(BIO_get_data(aBIO));
  BIO_clear_retry_flags(aBIO);
  if (aData == nullptr || aSize <= 0) return 0;
  const ssize_t n = ::recv(io->Fd, aData, static_cast<std::size_t>(aSize), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    io->Eof = true;
    return 0;
  }
  io->Error = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(aBIO);
  return -1;
}

long SocketControl(BIO* aBIO, int aCommand, long, void* aPointer) {
  auto* io = static_cast<TSocketIO*>(BIO_get_data(aBIO));
  switch (aCommand) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // OpenSSL tells an end of the connection from a failed read by this.
      return io != nullptr && io->Eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (io == nullptr) return -1;
      if (aPointer != nullptr) *static_cast<int*>(aPointer) = io->Fd;
      return io->Fd;
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;
    default:
      return 0;
  }
}

int SocketCreate(BIO*) { return 1; }
int SocketDestroy(BIO*) { return 1; }  // the stream owns the descriptor

const BIO_METHOD* SocketMethod() {
  // Made once and kept for the life of the process.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qrv socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketControl);
    BIO_meth_set_create(m, SocketCreate);
    BIO_meth_set_destroy(m, SocketDestroy);
    return m;
  }();
  return method;
}

// Asio's meaning for the failure of an SSL call that returned aReturn.
TResult Classify(TCore& aCore, int aReturn) {
  TResult result;
  const int error = SSL_get_error(aCore.Handle.get(), aReturn);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      // OpenSSL keeps the record buffer it read nothing into (17 KB) while
      // the connection waits, which may be for as long as it stays idle;
      // it is given back here unless it holds part of a record.
      SSL_free_buffers(aCore.Handle.get());
      result.Step = TStep::WantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      result.Step = TStep::WantWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify.
      result.Error = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL: {
      const unsigned long code = ERR_peek_error();
      if (code == 0) {
        // Nothing queued: the socket failed, or ended without close_notify.
        if (aCore.IO.Error != 0)
          result.Error.assign(aCore.IO.Error, boost::system::system_category());
        else
          result.Error = asio::ssl::error::stream_truncated;
      } else if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        result.Error = asio::ssl::error::stream_truncated;
      } else if (ERR_GET_LIB(code) == ERR_LIB_SYS) {
        result.Error.assign(ERR_GET_REASON(code), boost::system::system_category());
      } else {
        result.Error.assign(static_cast<int>(code), asio::error::get_ssl_category());
      }
      break;
    }
    default:
      result.Error.assign(static_cast<int>(ERR_peek_error()), asio::error::get_ssl_category());
      if (!result.Error) result.Error = asio::ssl::error::unspecified_system_error;
      break;
  }
  ERR_clear_error();
  return result;
}

// Clears what an earlier call (of any connection on this thread) left.
void Prepare(TCore& aCore) {
  ERR_clear_error();
  aCore.IO.Error = 0;
}

}  // namespace

TCore::TCore(asio::ip::tcp::socket aSocket, SSL_CTX* aContext)
    : Socket(std::move(aSocket)),
      Read(Socket.get_executor()),
      Write(Socket.get_executor()),
      Handle(SSL_new(aContext)) {
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (!Handle || bio == nullptr) {
    BIO_free(bio);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  // OpenSSL reads and writes the descriptor itself: it must never block.
  boost::system::error_code error;
  if (Socket.is_open()) Socket.non_blocking(true, error);
  if (error) throw boost::system::system_error(error);
  IO.Fd = Socket.native_handle();
  BIO_set_data(bio, &IO);
  BIO_set_init(bio, 1);
  SSL_set_bio(Handle.get(), bio, bio);  // the SSL object owns the BIO now
  // The bytes of a write that found the socket full are offered again by
  // the same operation, though perhaps from another address; each write
  // ends after one record.
  SSL_set_mode(Handle.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One recv for all that has arrived, instead of one for each record's
  // header and one for its body. Reads always try OpenSSL's buffer before
  // they wait for the socket, so nothing read ahead is left waiting.
  SSL_set_read_ahead(Handle.get(), 1);
}

TResult Handshake(TCore& aCore) {
  Prepare(aCore);
  const int result = SSL_do_handshake(aCore.Handle.get());
  if (result == 1) return {};
  return Classify(aCore, result);
}

TResult Read(TCore& aCore, void* aData, std::size_t aSize) {
  if (aSize == 0) return {};
  Prepare(aCore);
  std::size_t n = 0;
  const int result = SSL_read_ex(aCore.Handle.get(), aData, aSize, &n);
  if (result == 1) return {TStep::Done, {}, n};
  return Classify(aCore, result);
}

TResult Write(TCore& aCore, const void* aData, std::size_t aSize) {
  if (aSize == 0) return {};
  Prepare(aCore);
  std::size_t n = 0;
  const int result = SSL_write_ex(aCore.Handle.get(), aData, aSize, &n);
  if (result == 1) return {TStep::Done, {}, n};
  return Classify(aCore, result);
}

TResult Shutdown(TCore& aCore) {
  Prepare(aCore);
  int result = SSL_shutdown(aCore.Handle.get());
  // 0: our close_notify is out; the second call waits for the peer's.
  if (result == 0) result = SSL_shutdown(aCore.Handle.get());
  if (result == 1) return {};
  if (result == 0) return {TStep::WantRead, {}, 0};
  return Classify(aCore, result);
}

}  // namespace tlsdetail

TqrvTLSStream::TqrvTLSStream(socket_type aSocket, SSL_CTX* aContext)
    : FCore(std::make_shared<tlsdetail::TCore>(std::move(aSocket), aContext)) {}

TqrvTLSStream::~TqrvTLSStream() {
  // Outstanding operations end (with operation_aborted) and let go of the
  // connection's objects.
  boost::system::error_code ignored;
  FCore->Read.Timer.cancel();
  FCore->Write.Timer.cancel();
  FCore->Socket.close(ignored);
}

void TqrvTLSStream::expires_at(clock::time_point aTime) {
  if (!FCore->Read.Pending) FCore->Read.Expiry = aTime;
  if (!FCore->Write.Pending) FCore->Write.Expiry = aTime;
}

void TqrvTLSStream::cancel() {
  boost::system::error_code ignored;
  FCore->Socket.cancel(ignored);
}

}  // namespace qrv
