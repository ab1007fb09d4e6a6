/*
 * Controls whether the server listens. SetActive records the wish under FActiveLock and, unless
 * the component is still loading, creates or tears down a TqrvWSServerRuntime; Loaded applies the
 * recorded wish afterwards. Start, Stop and ReStart run SetActive on threads kept in FBackground,
 * which WaitBackground joins. The query methods read FRuntime under FRuntimeLock and give empty or
 * zero results while it is null.
 */
#include "qrvWebSocket_Server_Base.h"

#include "qrvBase.h"
#include "qrvWebSocket_Server_Runtime.h"

namespace qrv {

TqrvWSServer_Base::TqrvWSServer_Base() = default;

bool TqrvWSServer_Base::MayBlock(const TqrvHTTPRequest&) { return true; }

TqrvWSServer_Base::~TqrvWSServer_Base() {
  FDestroying = true;
  WaitBackground();
  try {
    SetActive(false);
  } catch (...) {
  }
}

bool TqrvWSServer_Base::Active() const {
  // While loading, the last requested state is reported, since no runtime exists yet.
  if (IsLoading()) {
    std::lock_guard lock(FActiveLock);
    return FActiveWish;
  }
  return FIsActive.load();
}

void TqrvWSServer_Base::SetActive(bool aValue) {
  std::lock_guard lock(FActiveLock);
  FActiveWish = aValue;
  if (IsLoading()) return;
  if (aValue)
    DoActivate();
  else
    DoDeactivate();
}

void TqrvWSServer_Base::Loaded() {
  bool wish;
  {
    std::lock_guard lock(FActiveLock);
    wish = FActiveWish;
  }
  SetActive(wish);
}

void TqrvWSServer_Base::DoActivate() {
  if (FIsActive) return;
  // The runtime is started before it is stored. If Start throws, the unique_ptr destroys it,
  // FRuntime stays null and FIsActive stays false.
  auto runtime = std::make_unique<TqrvWSServerRuntime>(*this);
  SetStopping(false);
  runtime->Start();  // throws with the activation messages; nothing stays open
  {
    std::lock_guard lock(FRuntimeLock);
    FRuntime = std::move(runtime);
  }
  FIsActive = true;
  if (OnStartup) OnStartup(this);
}

void TqrvWSServer_Base::DoDeactivate() {
  std::unique_ptr<TqrvWSServerRuntime> runtime;
  {
    std::lock_guard lock(FRuntimeLock);
    if (!FRuntime) return;
    // The check happens before FRuntime is taken, so a refused call leaves the server fully
    // active.
    if (FRuntime->IsOwnThread())
      throw EqrvError("The server cannot be deactivated from one of its own threads; use Stop.");
    // Moving it out under the lock lets the queries see null at once, while Stop runs without
    // FRuntimeLock held.
    runtime = std::move(FRuntime);
  }
  SetStopping(true);
  runtime->Stop();
  runtime.reset();
  FIsActive = false;
  if (OnShutdown) OnShutdown(this);
}

void TqrvWSServer_Base::Start() {
  std::lock_guard lock(FBackgroundLock);
  FBackground.emplace_back([this] {
    try {
      SetActive(true);
    } catch (...) {
      // The caller did not wait; the server simply stays inactive.
    }
  });
}

void TqrvWSServer_Base::Stop() {
  std::lock_guard lock(FBackgroundLock);
  FBackground.emplace_back([this] {
    try {
      SetActive(false);
    } catch (...) {
    }
  });
}

void TqrvWSServer_Base::ReStart() {
  std::lock_guard lock(FBackgroundLock);
  FBackground.emplace_back([this] {
    try {
      // The recursive lock is held across both calls so no other activation change can slip in
      // between the stop and the start.
      std::lock_guard active(FActiveLock);
      if (Active()) SetActive(false);
      SetActive(true);
    } catch (...) {
    }
  });
}

void TqrvWSServer_Base::WaitBackground() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(FBackgroundLock);
    // Swapping lets the joins run without the lock. Threads added meanwhile stay in FBackground
    // for a later call.
    threads.swap(FBackground);
  }
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

std::vector<TqrvListeningEndpoint> TqrvWSServer_Base::ListeningEndpoints() const {
  std::lock_guard lock(FRuntimeLock);
  return FRuntime ? FRuntime->Endpoints() : std::vector<TqrvListeningEndpoint>{};
}

std::size_t TqrvWSServer_Base::ConnectionCount() const {
  std::lock_guard lock(FRuntimeLock);
  return FRuntime ? FRuntime->ConnectionCount() : 0;
}

std::size_t TqrvWSServer_Base::WebSocketCount() const {
  std::lock_guard lock(FRuntimeLock);
  return FRuntime ? FRuntime->WebSocketCount() : 0;
}

}  // namespace qrv
