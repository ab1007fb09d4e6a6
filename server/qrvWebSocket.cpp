/*
 * Holds per-connection state behind one mutex, delivers connection events through a pending queue
 * drained on the UI dispatcher, and keeps the single API object that a server component dispatches
 * requests to. NotifyEvent either runs an event inline or appends it to the shared TPending list,
 * and it queues a drain only when none is running. Queued drains share TPending, so it outlives
 * the component, and only its Alive flag stops delivery. API registration links the server and the
 * API both ways under FAPILock, and requests are dispatched under the shared side of that lock.
 */
#include "qrvWebSocket.h"

#include <link.h>

#include <chrono>
#include <future>

namespace qrv {

// ---------------------------------------------------------------------------
// TqrvWSConnectionServer

TqrvWSConnectionServer::TqrvWSConnectionServer(std::uint64_t aID, std::string aRemoteIP, std::uint16_t aRemotePort,
                                               std::string aLocalIP, std::uint16_t aLocalPort, bool aIPv6, bool aSSL)
    : FID(aID),
      FRemoteIP(std::move(aRemoteIP)),
      FRemotePort(aRemotePort),
      FLocalIP(std::move(aLocalIP)),
      FLocalPort(aLocalPort),
      FIPv6(aIPv6),
      FSSL(aSSL) {}

TqrvWSConnectionServer::~TqrvWSConnectionServer() = default;

std::vector<std::string> TqrvWSConnectionServer::HeaderLines() const {
  std::lock_guard lock(FLock);
  return FHeaderLines;
}

void TqrvWSConnectionServer::SetHeaderLines(std::vector<std::string> aLines) {
  std::lock_guard lock(FLock);
  FHeaderLines = std::move(aLines);
}

std::string TqrvWSConnectionServer::ErrorMessage() const {
  std::lock_guard lock(FLock);
  return FErrorMessage;
}

void TqrvWSConnectionServer::SetErrorMessage(std::string aMessage) {
  std::lock_guard lock(FLock);
  FErrorMessage = std::move(aMessage);
}

void TqrvWSConnectionServer::SetCloser(std::function<void()> aCloser) {
  std::lock_guard lock(FLock);
  FCloser = std::move(aCloser);
}

// The atomic exchange lets only the first call through, so the closer runs at most once. The
// closer is copied under the lock and called after the lock is released, so it never runs with
// FLock held.
void TqrvWSConnectionServer::Disconnect() {
  if (FDisconnected.exchange(true)) return;
  std::function<void()> closer;
  {
    std::lock_guard lock(FLock);
    closer = FCloser;
  }
  if (closer) closer();
}

// ---------------------------------------------------------------------------
// TqrvWSComponent_Base: event delivery

struct TqrvWSComponent_Base::TPending {
  std::mutex Lock;
  std::deque<std::function<void()>> Items;
  // NotifyEvent sets this when it queues a drain, and Drain clears it under Lock once it finds
  // nothing to run. At most one drain is therefore queued at a time, and an item pushed after the
  // clear queues a new drain.
  bool Draining = false;
  // Cleared for good by DiscardPendingEvents; after that, Drain returns at once and NotifyEvent
  // drops new events.
  bool Alive = true;
  std::atomic<bool> Stopping{false};

  // Runs on the UI thread: one item at a time from the front.
  static void Drain(const std::shared_ptr<TPending>& aSelf) {
    for (;;) {
      std::function<void()> item;
      {
        std::lock_guard lock(aSelf->Lock);
        if (!aSelf->Alive || aSelf->Items.empty()) {
          aSelf->Draining = false;
          return;
        }
        item = std::move(aSelf->Items.front());
        aSelf->Items.pop_front();
      }
      try {
        item();
      } catch (...) {
        // An event handler's failure must not stop the delivery of the others.
      }
    }
  }
};

namespace {

// Called by dl_iterate_phdr for each loaded object. It sets *aData to 0 when IsLibrary's code
// address lies inside one of the object's PT_LOAD segments, and to 1 otherwise.
int ContainsAddress(dl_phdr_info* aInfo, size_t, void* aData) {
  // The first object reported is the main program.
  auto* result = static_cast<int*>(aData);
  const auto address = reinterpret_cast<ElfW(Addr)>(&TqrvWSComponent_Base::IsLibrary);
  *result = 1;
  for (int i = 0; i < aInfo->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = aInfo->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // dlpi_addr is the load bias, so adding p_vaddr gives the segment's start address at run time.
    const ElfW(Addr) start = aInfo->dlpi_addr + ph.p_vaddr;
    if (address >= start && address < start + ph.p_memsz) {
      *result = 0;
      break;
    }
  }
  return 1;  // look at the main program only
}

}  // namespace

bool TqrvWSComponent_Base::IsLibrary() {
  // The static initializer computes this once, even when called from several threads; a nonzero
  // result means the address was not found in the main program.
  static const bool isLibrary = [] {
    int result = 0;
    dl_iterate_phdr(ContainsAddress, &result);
    return result != 0;
  }();
  return isLibrary;
}

TqrvWSComponent_Base::TqrvWSComponent_Base()
    : FPending(std::make_shared<TPending>()), FNotifyEvents(IsLibrary() ? neNoSync : neAsynchronous) {}

TqrvWSComponent_Base::~TqrvWSComponent_Base() { DiscardPendingEvents(); }

void TqrvWSComponent_Base::SetUIDispatcher(std::shared_ptr<IqrvUIDispatcher> aDispatcher) {
  std::lock_guard lock(FDispatcherLock);
  FDispatcher = std::move(aDispatcher);
}

std::shared_ptr<IqrvUIDispatcher> TqrvWSComponent_Base::UIDispatcher() const {
  std::lock_guard lock(FDispatcherLock);
  return FDispatcher;
}

void TqrvWSComponent_Base::SetStopping(bool aStopping) { FPending->Stopping = aStopping; }

void TqrvWSComponent_Base::DiscardPendingEvents() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(FPending->Lock);
    FPending->Alive = false;
    dropped.swap(FPending->Items);
  }
  // Destroying the items outside the lock releases waiting synchronous callers.
}

void TqrvWSComponent_Base::NotifyEvent(std::function<void()> aEvent) {
  const TwsNotifyEvent mode = FNotifyEvents.load();
  std::shared_ptr<IqrvUIDispatcher> dispatcher = UIDispatcher();
  if (mode == neNoSync || !dispatcher) {
    try {
      aEvent();
    } catch (...) {
    }
    return;
  }
  std::shared_ptr<std::promise<void>> done;
  std::future<void> waiter;
  if (mode == neSynchronous) {
    // In synchronous mode the event is wrapped so that it fulfils the promise after running, even
    // when the handler throws.
    done = std::make_shared<std::promise<void>>();
    waiter = done->get_future();
    aEvent = [event = std::move(aEvent), done] {
      try {
        event();
      } catch (...) {
      }
      done->set_value();
    };
  }
  bool queueDrain = false;
  {
    std::lock_guard lock(FPending->Lock);
    // A discarded queue drops the event, and a synchronous caller returns here without waiting.
    if (!FPending->Alive) return;
    FPending->Items.push_back(std::move(aEvent));
    if (!FPending->Draining) FPending->Draining = queueDrain = true;
  }
  // If the queued item is later destroyed without running, its broken promise makes the future
  // ready and ends the wait below.
  done.reset();  // the queued item holds the only promise now
  if (queueDrain) dispatcher->Queue([pending = FPending] { TPending::Drain(pending); });
  if (waiter.valid()) {
    // Polling in 20 ms steps lets SetStopping(true) end the wait even when the UI thread never
    // runs the event.
    while (waiter.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (FPending->Stopping) return;
  }
}

// ---------------------------------------------------------------------------
// TqrvWSComponent_Server: the registered API

TqrvWSComponent_Server::TqrvWSComponent_Server() = default;

TqrvWSComponent_Server::~TqrvWSComponent_Server() {
  std::unique_lock lock(FAPILock);
  if (FAPI) FAPI->FServer = nullptr;
  FAPI = nullptr;
}

void TqrvWSComponent_Server::RegisterAPI(TqrvWSAPI_server* aAPI) {
  std::unique_lock lock(FAPILock);
  if (FAPI == aAPI) return;
  if (FAPI) FAPI->FServer = nullptr;
  FAPI = aAPI;
  if (aAPI) {
    TqrvWSComponent_Server* previous = aAPI->FServer.exchange(this);
    if (previous && previous != this) {
      // An API belongs to one server at a time.
      lock.unlock();
      std::unique_lock other(previous->FAPILock);
      // The field is cleared only if the previous server still points at this API, because it may
      // have registered another one meanwhile.
      if (previous->FAPI == aAPI) previous->FAPI = nullptr;
      other.unlock();
      lock.lock();
    }
    aAPI->NotifyEvents = NotifyEvents();
  }
}

void TqrvWSComponent_Server::UnRegisterAPI(TqrvWSAPI_server* aAPI) {
  std::unique_lock lock(FAPILock);
  if (!FAPI || (aAPI && FAPI != aAPI)) return;
  FAPI->FServer = nullptr;
  FAPI = nullptr;
}

TqrvWSAPI_server* TqrvWSComponent_Server::API() const {
  std::shared_lock lock(FAPILock);
  return FAPI;
}

bool TqrvWSComponent_Server::DispatchAPI(const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse) {
  // The shared lock is held while the API runs, so RegisterAPI and UnRegisterAPI, which lock
  // exclusively, wait for requests in flight.
  std::shared_lock lock(FAPILock);
  if (!FAPI) return false;
  return FAPI->HTTPRequest(aRequest, aResponse);
}

TqrvRequestBlocking TqrvWSComponent_Server::APIRequestBlocking(const TqrvHTTPRequest& aRequest) {
  std::shared_lock lock(FAPILock);
  if (!FAPI) return TqrvRequestBlocking::NotClaimed;
  return FAPI->RequestBlocking(aRequest);
}

}  // namespace qrv
