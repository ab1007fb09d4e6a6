#include "qrvWebSocket_Classes_SyncObjs.h"
