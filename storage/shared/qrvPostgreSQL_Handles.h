// Owning handles for libpq objects: every connection is finished and every
// result cleared exactly once, on every path.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace qrv {

struct TqrvPGconnCloser {
  void operator()(PGconn* aConnection) const noexcept { PQfinish(aConnection); }
};
using TqrvPGconn = std::unique_ptr<PGconn, TqrvPGconnCloser>;

struct TqrvPGresultClearer {
  void operator()(PGresult* aResult) const noexcept { PQclear(aResult); }
};
using TqrvPGresult = std::unique_ptr<PGresult, TqrvPGresultClearer>;

}  // namespace qrv
