// Owning handles for hiredis objects: every context and reply is freed
// exactly once, on every path.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>

namespace qrv {

struct TqrvRedisContextFree {
  void operator()(redisContext* aContext) const noexcept { redisFree(aContext); }
};
using TqrvRedisContext = std::unique_ptr<redisContext, TqrvRedisContextFree>;

struct TqrvRedisReplyFree {
  void operator()(redisReply* aReply) const noexcept { freeReplyObject(aReply); }
};
using TqrvRedisReply = std::unique_ptr<redisReply, TqrvRedisReplyFree>;

}  // namespace qrv
